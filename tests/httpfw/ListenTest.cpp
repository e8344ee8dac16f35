#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <any>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "RawClient.h"
#include "httpfw/Middleware.h"
#include "support/ServedApp.h"
#include "support/TestSupport.h"

namespace {

using loopback::BodyOf;
using loopback::RawClient;
using loopback::StatusOf;

httpfw::AppOptions Quiet() {
    httpfw::AppOptions o;
    o.printStartup = false;
    return o;
}

std::string Get(const std::string& path, const std::string& extra = "") {
    return "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n" + extra + "\r\n";
}

TEST(Listen, BindFailureReadsLikeGoAndIsANetworkError) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    std::string port = std::to_string(ntohs(a.sin_port));

    httpfw::App app(Quiet());
    bool serving = false;
    app.OnServing([&] { serving = true; });
    auto st = app.Listen("127.0.0.1:" + port);
    ::close(fd);
    EXPECT_FALSE(serving);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text, "failed to listen: listen tcp4 127.0.0.1:" + port + ": bind: address already in use");
    EXPECT_TRUE(httpfw::IsNetOpError(st.error()));

    auto bad = app.Listen("127.0.0.1:70000");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text, "failed to listen: listen tcp4: address 70000: invalid port");
    EXPECT_TRUE(httpfw::IsNetOpError(bad.error()));
    EXPECT_FALSE(httpfw::IsNetOpError(core::Error("other")));
}

// Work that waits for the listener starts once it is bound, from the thread
// that called Listen, and only once.
TEST(Listen, OnServingRunsOnceTheListenerIsBound) {
    httpfw::App app(Quiet());
    app.Root().Get("/", [](httpfw::Ctx& c) { return c.SendString("ok"); });
    std::atomic<int> calls{0};
    std::atomic<std::uint16_t> portSeen{0};
    std::atomic<bool> connected{false};
    app.OnServing([&] {
        portSeen = app.BoundPort();
        // The socket already accepts connections (they are answered once serving starts).
        RawClient early(app.BoundPort());
        connected = early.Send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
        ++calls;  // last: the test reads the other results once it sees this
    });
    testsupport::ServedApp served(app);
    ASSERT_TRUE(testsupport::WaitUntil([&] { return calls.load() == 1; }));
    EXPECT_EQ(portSeen.load(), served.Port());
    EXPECT_TRUE(connected.load());
    RawClient c(served.Port());
    ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    EXPECT_EQ(BodyOf(c.ReadResponse()), "ok");
    EXPECT_EQ(calls.load(), 1);
}

// The port can be taken before the application is built: a client that
// connects meanwhile waits in the backlog and is answered once serving
// starts. A socket dropped unserved gives its port back.
TEST(Listen, ASocketTakenAheadAnswersItsEarlyConnections) {
    std::uint16_t dropped = 0;
    {
        auto unused = httpfw::OpenListenSocket("127.0.0.1:0");
        ASSERT_TRUE(unused) << unused.error().text;
        dropped = unused->Port();
    }
    ASSERT_NE(dropped, 0);
    int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(dropped);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_NE(::connect(probe, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(probe);

    auto sock = httpfw::OpenListenSocket("127.0.0.1:0");
    ASSERT_TRUE(sock) << sock.error().text;
    const std::uint16_t port = sock->Port();
    RawClient early(port);
    ASSERT_TRUE(early.Send(Get("/")));

    httpfw::App app(Quiet());
    app.Root().Get("/", [](httpfw::Ctx& c) { return c.SendString("ok"); });
    core::Status served = core::Error("not served");
    std::thread serving([&] { served = app.Serve(std::move(*sock)); });
    auto r = early.ReadResponse();
    EXPECT_EQ(StatusOf(r), 200);
    EXPECT_EQ(BodyOf(r), "ok");
    EXPECT_EQ(app.BoundPort(), port);
    EXPECT_TRUE(app.Shutdown());
    serving.join();
    EXPECT_TRUE(served) << served.error().text;
}

TEST(Listen, ServesKeepAlivePrintsSummaryAndShutsDownCleanly) {
    testsupport::LogCapture out(testsupport::LogCapture::Stream::Stdout);
    httpfw::App app;
    app.Root().Get("/hello", [](httpfw::Ctx& c) { return c.SendString("hi " + c.Req().remoteIp); });
    app.Root().Get("/split", [](httpfw::Ctx& c) {
        c.Res().SetHeader("X-Echo", "plain");
        c.Res().SetHeader("X-Bad", c.Query("v").value_or(""));
        return c.SendString("split");
    });
    {
        testsupport::ServedApp served(app);
        EXPECT_TRUE(out.WaitForPart("http://127.0.0.1:" + std::to_string(served.Port())));
        RawClient c(served.Port());
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(c.Send(Get("/hello")));
            auto r = c.ReadResponse();
            EXPECT_EQ(StatusOf(r), 200);
            EXPECT_EQ(BodyOf(r), "hi 127.0.0.1");
        }
        // Two requests sent at once are answered in order.
        ASSERT_TRUE(c.Send(Get("/hello") + Get("/nope")));
        EXPECT_EQ(StatusOf(c.ReadResponse()), 200);
        auto r404 = c.ReadResponse();
        EXPECT_EQ(StatusOf(r404), 404);
        EXPECT_EQ(BodyOf(r404), "Cannot GET /nope");
        // A header value with a line break is not sent (it would split the answer).
        ASSERT_TRUE(c.Send(Get("/split?v=x%0D%0AX-Injected:%201")));
        auto split = c.ReadResponse();
        EXPECT_EQ(StatusOf(split), 200);
        EXPECT_EQ(split.find("X-Injected"), std::string::npos) << split;
        EXPECT_NE(split.find("X-Echo: plain"), std::string::npos) << split;
        ASSERT_TRUE(c.Send(Get("/hello", "Connection: close\r\n")));
        EXPECT_EQ(StatusOf(c.ReadResponse()), 200);
        EXPECT_TRUE(c.ClosedByPeer());
        auto st = served.Stop();
        EXPECT_TRUE(st) << (st ? "" : st.error().text);
    }
}

// However a request's bytes arrive (in pieces with pauses between them, in
// reads that fill the read buffer exactly, or as a long train of requests in
// one write), every request is answered, in order, on the same connection.
TEST(Listen, RequestsInPiecesAndInTrainsAreAllAnswered) {
    httpfw::App app(Quiet());
    app.Root().Get("/n/:i", [](httpfw::Ctx& c) { return c.SendString(c.Param("i")); });
    testsupport::ServedApp served(app);
    RawClient c(served.Port());

    const std::string pieces = Get("/n/1", "X-Pad: " + std::string(100, 'p') + "\r\n");
    for (std::size_t at = 0; at < pieces.size(); at += 40) {
        ASSERT_TRUE(c.Send(pieces.substr(at, 40)));
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
    }
    EXPECT_EQ(BodyOf(c.ReadResponse()), "1");

    // Header blocks of 4 KB around the size of the first read.
    for (std::size_t size : {4095, 4096, 4097, 8192}) {
        SCOPED_TRACE(size);
        const std::string head = "GET /n/" + std::to_string(size) + " HTTP/1.1\r\nHost: localhost\r\nX-Pad: ";
        ASSERT_TRUE(c.Send(head + std::string(size - head.size() - 4, 'p') + "\r\n\r\n"));
        EXPECT_EQ(BodyOf(c.ReadResponse()), std::to_string(size));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(c.Send(Get("/n/after")));
        EXPECT_EQ(BodyOf(c.ReadResponse()), "after");
    }

    std::string train;
    for (int i = 0; i < 400; ++i) train += Get("/n/" + std::to_string(i));
    ASSERT_TRUE(c.Send(train));
    for (int i = 0; i < 400; ++i) {
        auto r = c.ReadResponse();
        ASSERT_EQ(BodyOf(r), std::to_string(i)) << r;
    }
    ASSERT_TRUE(c.Send(Get("/n/last")));
    EXPECT_EQ(BodyOf(c.ReadResponse()), "last");
}

// Each I/O thread remembers what recent paths matched. A path asked again,
// with another method, in other letter case, with another capture, or after
// many other paths have taken the remembered slots, is answered as the first
// time.
TEST(Listen, RoutesAskedAgainAreAnsweredAsTheFirstTime) {
    auto opt = Quiet();
    opt.ioThreads = 1;
    httpfw::App app(opt);
    app.Use("/api", [](httpfw::Ctx& c) {
        c.Res().SetHeader("X-Api", "1");
        return c.Next();
    });
    app.Root().Get("/thing", [](httpfw::Ctx& c) { return c.SendString("get"); });
    app.Root().Post("/thing", [](httpfw::Ctx& c) { return c.SendString("post"); });
    app.Root().Get("/api/:id", [](httpfw::Ctx& c) { return c.SendString("id " + c.Param("id")); });
    app.Root().Get("/n/:i", [](httpfw::Ctx& c) { return c.SendString(c.Param("i")); });
    testsupport::ServedApp served(app);
    RawClient c(served.Port());
    struct Case {
        std::string method, target;
        int status;
        std::string body;
        bool api;
    } cases[] = {
        {"GET", "/thing", 200, "get", false},
        {"POST", "/thing", 200, "post", false},
        {"PUT", "/thing", 405, "Method Not Allowed", false},
        {"DELETE", "/thing", 405, "Method Not Allowed", false},
        {"GET", "/THING/", 200, "get", false},
        {"GET", "/api/Ab", 200, "id Ab", true},
        {"GET", "/API/ab", 200, "id ab", true},
        {"POST", "/api/Ab", 405, "Method Not Allowed", true},
        {"GET", "/apix", 404, "Cannot GET /apix", true},
        {"GET", "/api/Ab/c", 404, "Cannot GET /api/Ab/c", true},
    };
    auto ask = [&](const Case& k) {
        SCOPED_TRACE(k.method + " " + k.target);
        ASSERT_TRUE(c.Send(k.method + " " + k.target + " HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n"));
        auto r = c.ReadResponse();
        EXPECT_EQ(StatusOf(r), k.status);
        EXPECT_EQ(BodyOf(r), k.body);
        EXPECT_EQ(r.find("X-Api: 1\r\n") != std::string::npos, k.api) << r;
    };
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        for (const auto& k : cases) ask(k);
        for (const auto& k : std::vector<Case>(std::rbegin(cases), std::rend(cases))) ask(k);
        for (int i = 0; i < 200; ++i) {
            ASSERT_TRUE(c.Send(Get("/n/" + std::to_string(round * 1000 + i))));
            ASSERT_EQ(BodyOf(c.ReadResponse()), std::to_string(round * 1000 + i));
        }
    }
}

#ifdef __linux__
// The I/O threads follow the CPUs the process may use (a taskset), not the
// machine's core count.
TEST(Listen, StartsOneIoThreadPerCpuItMayUse) {
    cpu_set_t saved;
    ASSERT_EQ(::sched_getaffinity(0, sizeof saved, &saved), 0);
    int first = 0;
    while (!CPU_ISSET(first, &saved)) ++first;
    struct Case {
        int cpus;
        std::string threads;
    } cases[] = {{1, "1 I/O threads"}, {2, "2 I/O threads"}, {CPU_SETSIZE, "4 I/O threads"}};
    for (const auto& c : cases) {
        cpu_set_t set;
        CPU_ZERO(&set);
        int taken = 0;
        for (int i = first; i < CPU_SETSIZE && taken < c.cpus; ++i) {
            if (CPU_ISSET(i, &saved)) {
                CPU_SET(i, &set);
                ++taken;
            }
        }
        if (taken < std::min(c.cpus, 5)) continue;  // a machine with fewer CPUs than the case needs
        SCOPED_TRACE(c.threads);
        testsupport::LogCapture out(testsupport::LogCapture::Stream::Stdout);
        httpfw::App app;
        ASSERT_EQ(::sched_setaffinity(0, sizeof set, &set), 0);  // the listener's thread inherits it
        std::optional<testsupport::ServedApp> served(std::in_place, app);
        ASSERT_EQ(::sched_setaffinity(0, sizeof saved, &saved), 0);
        EXPECT_TRUE(out.WaitForPart(", " + c.threads + ", pid ")) << (out.Messages().empty() ? "" : out.Messages()[0]);
    }
}
#endif

TEST(Listen, ASlowHandlerDoesNotStallOtherConnections) {
    auto opt = Quiet();
    opt.ioThreads = 1;
    std::atomic<bool> release{false};  // outlive the app's threads
    std::atomic<bool> entered{false};
    httpfw::App app(opt);
    app.Root().Get("/slow", [&](httpfw::Ctx& c) {
        entered = true;
        while (!release) std::this_thread::yield();
        return c.SendString("slow");
    });
    app.Root().Get("/fast", [](httpfw::Ctx& c) { return c.SendString("fast"); });
    testsupport::ServedApp served(app);
    RawClient a(served.Port()), b(served.Port());
    ASSERT_TRUE(a.Send(Get("/slow")));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return entered.load(); }));
    ASSERT_TRUE(b.Send(Get("/fast")));
    EXPECT_EQ(BodyOf(b.ReadResponse()), "fast");
    release = true;
    EXPECT_EQ(BodyOf(a.ReadResponse()), "slow");
}

TEST(Listen, ARouteBlocksOnlyWhenItsTestSaysSoForTheRequest) {
    auto opt = Quiet();
    opt.ioThreads = 1;
    std::atomic<bool> release{false};
    std::atomic<bool> entered{false};
    httpfw::App app(opt);
    app.Root().Get(
        "/maybe",
        [&](httpfw::Ctx& c) {
            const std::any* mark = c.Local("waits");
            if (!mark) return c.SendString("no mark");
            if (!std::any_cast<bool>(*mark)) return c.SendString("inline");
            entered = true;
            while (!release) std::this_thread::yield();
            return c.SendString("pooled");
        },
        [](httpfw::Ctx& c) {
            bool waits = c.Query("wait").has_value();
            c.SetLocal("waits", waits);
            return waits;
        });
    testsupport::ServedApp served(app);
    RawClient a(served.Port()), b(served.Port());
    ASSERT_TRUE(a.Send(Get("/maybe?wait=1")));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return entered.load(); }));
    // The only I/O thread is free: the blocking request went to the pool.
    ASSERT_TRUE(b.Send(Get("/maybe")));
    EXPECT_EQ(BodyOf(b.ReadResponse()), "inline");
    release = true;
    EXPECT_EQ(BodyOf(a.ReadResponse()), "pooled");
}

// A connection in use is never cut: the idle limit counts from its last
// request, however long it has been open.
TEST(Listen, TheIdleLimitCountsFromTheLastRequest) {
    auto opt = Quiet();
    opt.idleTimeout = std::chrono::milliseconds(400);
    httpfw::App app(opt);
    app.Root().Get("/", [](httpfw::Ctx& c) { return c.SendString("ok"); });
    testsupport::ServedApp served(app);
    RawClient c(served.Port());
    auto opened = std::chrono::steady_clock::now();
    auto lastSent = opened;
    while (lastSent - opened < std::chrono::milliseconds(1200)) {
        lastSent = std::chrono::steady_clock::now();
        ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"));
        ASSERT_EQ(BodyOf(c.ReadResponse()), "ok");
        EXPECT_FALSE(c.ClosedByPeer(100));
    }
    EXPECT_TRUE(c.ClosedByPeer(3000));
    EXPECT_GE(std::chrono::steady_clock::now() - lastSent, std::chrono::milliseconds(400));
}

// A header block must be in within its own limit from the request's first
// byte on, far shorter than the idle limit. The limit ends with the header
// block: an idle connection, a slow body and the time between two requests
// are under the idle limit only.
TEST(Listen, AHeaderBlockHasItsOwnLimit) {
    auto opt = Quiet();
    opt.headerTimeout = std::chrono::milliseconds(400);
    opt.idleTimeout = std::chrono::seconds(60);
    httpfw::App app(opt);
    app.Root().Get("/", [](httpfw::Ctx& c) { return c.SendString("ok"); });
    app.Root().Post("/", [](httpfw::Ctx& c) { return c.SendString("got " + c.Body()); });
    testsupport::ServedApp served(app);
    RawClient half(served.Port()), silent(served.Port()), slowBody(served.Port()), kept(served.Port());
    ASSERT_TRUE(kept.Send(Get("/")));
    ASSERT_EQ(BodyOf(kept.ReadResponse()), "ok");
    ASSERT_TRUE(slowBody.Send("POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 4\r\n\r\nab"));
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(half.Send("GET / HTTP/1.1\r\nHost: localhost\r\nX-Never-Ends: "));

    EXPECT_TRUE(half.ClosedByPeer(20000));
    EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(400));
    EXPECT_FALSE(silent.ClosedByPeer(100));
    ASSERT_TRUE(slowBody.Send("cd"));
    EXPECT_EQ(BodyOf(slowBody.ReadResponse()), "got abcd");
    ASSERT_TRUE(kept.Send(Get("/")));
    EXPECT_EQ(BodyOf(kept.ReadResponse()), "ok");
    ASSERT_TRUE(silent.Send(Get("/")));
    EXPECT_EQ(BodyOf(silent.ReadResponse()), "ok");
}

// The process's open descriptors, counted through a listing opened once
// (which counts itself), so that counting needs no descriptor of its own.
class OpenDescriptors {
public:
    OpenDescriptors() : dir_(::opendir("/proc/self/fd")) {}
    ~OpenDescriptors() {
        if (dir_) ::closedir(dir_);
    }
    OpenDescriptors(const OpenDescriptors&) = delete;
    OpenDescriptors& operator=(const OpenDescriptors&) = delete;
    std::size_t Count() { return Numbers().size(); }
    // The descriptor limit under which exactly `n` more can be opened
    // (descriptors take the lowest free numbers; some open ones may lie above).
    rlim_t LimitLeaving(std::size_t n) {
        const std::set<long> used = Numbers();
        long fd = 0;
        for (std::size_t free = 0;; ++fd) {
            if (!used.count(fd) && ++free == n) return static_cast<rlim_t>(fd + 1);
        }
    }

private:
    std::set<long> Numbers() {
        std::set<long> out;
        if (!dir_) return out;
        ::rewinddir(dir_);
        while (const dirent* e = ::readdir(dir_)) {
            if (e->d_name[0] != '.') out.insert(std::strtol(e->d_name, nullptr, 10));
        }
        return out;
    }

    DIR* dir_;
};

// When descriptors run out, connections that have waited a while for their
// request (nothing sent, or a header block that never ends) are closed to
// make room, long before their own limits, so a new request is answered.
TEST(Listen, StalledConnectionsMakeRoomWhenDescriptorsRunOut) {
    if (!std::filesystem::exists("/proc/self/fd")) GTEST_SKIP() << "needs /proc";
    struct Case {
        const char* name;
        std::string sent;  // by each of the connections that hold the descriptors
    };
    const Case cases[] = {
        {"nothing", ""},
        {"an unfinished header block", "GET / HTTP/1.1\r\nHost: localhost\r\nX-Never-Ends: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto opt = Quiet();
        opt.headerTimeout = std::chrono::seconds(600);
        opt.idleTimeout = std::chrono::seconds(600);
        opt.ioThreads = 1;  // whose descriptors are all open once the port is bound
        httpfw::App app(opt);
        app.Root().Get("/", [](httpfw::Ctx& ctx) { return ctx.SendString("ok"); });
        testsupport::ServedApp served(app);

        constexpr std::size_t kHeld = 40;
        struct Limit {
            rlimit saved{};
            Limit() { ::getrlimit(RLIMIT_NOFILE, &saved); }
            ~Limit() { ::setrlimit(RLIMIT_NOFILE, &saved); }
        } limit;
        OpenDescriptors open;
        const std::size_t before = open.Count();
        rlimit low = limit.saved;
        low.rlim_cur = open.LimitLeaving(2 * kHeld + 1);  // both ends of each held connection, and one more
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
        {
            std::vector<std::unique_ptr<RawClient>> held;
            for (std::size_t i = 0; i < kHeld; ++i) {
                held.push_back(std::make_unique<RawClient>(served.Port()));
                if (!c.sent.empty()) {
                    ASSERT_TRUE(held.back()->Send(c.sent));
                }
            }
            EXPECT_TRUE(testsupport::WaitUntil([&] { return open.Count() == before + 2 * kHeld; }))
                << open.Count() << " open, " << before << " before";
            // The last descriptor goes to this client's socket: the server
            // has none left for its end.
            RawClient page(served.Port());
            ASSERT_TRUE(page.Send(Get("/")));
            EXPECT_EQ(BodyOf(page.ReadResponse(30000)), "ok");
        }
    }
}

// Browsers send every cookie of localhost, whichever port set it: a header
// block of up to 16 KB is read; beyond, the answer is 431.
TEST(Listen, HeadersUpTo16KBAreRead) {
    httpfw::App app(Quiet());
    app.Root().Get("/", [](httpfw::Ctx& c) { return c.SendString(std::to_string(c.Cookie("big").value_or("").size())); });
    testsupport::ServedApp served(app);
    const std::string start = "GET / HTTP/1.1\r\nHost: localhost\r\nCookie: big=";
    struct Case {
        std::size_t headerBytes;  // the whole block, blank line included
        int status;
    } cases[] = {{1000, 200}, {8300, 200}, {12000, 200}, {16000, 200}, {16 * 1024 + 100, 431}, {40000, 431}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.headerBytes);
        std::size_t cookie = c.headerBytes - start.size() - 4;
        RawClient cl(served.Port());
        ASSERT_TRUE(cl.Send(start + std::string(cookie, 'c') + "\r\n\r\n"));
        auto res = cl.ReadResponse();
        ASSERT_EQ(StatusOf(res), c.status) << res.substr(0, 200);
        if (c.status == 200) {
            EXPECT_EQ(BodyOf(res), std::to_string(cookie));
        }
    }
}

// Refused requests are answered, logged with the status sent, and the
// connection is closed: bytes after a request whose end is unknown are never
// read as a request of their own.
TEST(Listen, BadInputGetsA4xxAndTheServerKeepsServing) {
    testsupport::LogCapture out(testsupport::LogCapture::Stream::Stdout);
    auto opt = Quiet();
    opt.headerLimit = 1024;
    opt.bodyLimit = 100;
    opt.idleTimeout = std::chrono::milliseconds(500);
    httpfw::App app(opt);
    app.UseForAll(httpfw::RequestLogger(httpfw::LoggerOptions{false}));
    // Other layers never see a refused request.
    app.Use("", [](httpfw::Ctx& c) {
        c.Res().SetHeader("X-Passed", "yes");
        return c.Next();
    });
    app.Root().Post("/echo", [](httpfw::Ctx& c) { return c.SendString(c.Body()); });
    testsupport::ServedApp served(app);
    const std::string hidden = "GET /hidden HTTP/1.1\r\nHost: localhost\r\n\r\n";
    auto withCoding = [&](const std::string& te, const std::string& more = "") {
        return "POST /echo HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: " + te + "\r\n" + more + "\r\n" + hidden;
    };
    auto withBody = [&](const std::string& te) {
        return "POST /echo HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: " + te + "\r\n\r\n5\r\nhello\r\n0\r\n\r\n" +
               hidden;
    };
    struct Case {
        std::string name;
        std::string bytes;
        int status;
        std::string logged;  // the log line from the status on
    } cases[] = {
        {"garbage", "HELLO THERE\r\n\r\n", 400, " |  | / | Bad Request"},
        {"bad header", "GET / HTTP/1.1\r\nHost localhost\r\n\r\n", 400, " | GET | / | Bad Request"},
        {"bad length", "POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: x\r\n\r\n", 400,
         " | POST | /echo | Bad Request"},
        {"huge header", "GET /big HTTP/1.1\r\nHost: localhost\r\nX-Big: " + std::string(2000, 'a') + "\r\n\r\n", 431,
         " | GET | /big | Request Header Fields Too Large"},
        {"huge body", "POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'b'),
         413, " | POST | /echo | Request Entity Too Large"},
        {"xchunked", withCoding("xchunked"), 400, " | POST | /echo | Bad Request"},
        {"identity", withCoding("identity"), 400, " | POST | /echo | Bad Request"},
        {"chunked, identity", withCoding("chunked, identity"), 400, " | POST | /echo | Bad Request"},
        {"identity with a length", withCoding("identity", "Content-Length: 2\r\n"), 400, " | POST | /echo | Bad Request"},
        // Chunked, so the body's end is known, but still encoded underneath.
        {"gzip, chunked", withBody("gzip, chunked"), 501, " | POST | /echo | Not Implemented"},
        {"gzip and chunked apart", withBody("gzip\r\nTransfer-Encoding: chunked"), 501, " | POST | /echo | Not Implemented"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t before = out.Messages().size();
        RawClient cl(served.Port());
        ASSERT_TRUE(cl.Send(c.bytes));
        auto res = cl.ReadResponse();
        EXPECT_EQ(StatusOf(res), c.status) << res;
        EXPECT_NE(res.find("Connection: close\r\n"), std::string::npos) << res;
        EXPECT_EQ(res.find("X-Passed"), std::string::npos) << res;
        EXPECT_EQ(cl.ReadResponse(), "");  // nothing more: the connection is closed
        EXPECT_TRUE(cl.ClosedByPeer());
        auto lines = out.Messages();
        ASSERT_EQ(lines.size(), before + 1);
        EXPECT_NE(lines.back().find(" | " + std::to_string(c.status) + " | "), std::string::npos) << lines.back();
        EXPECT_TRUE(lines.back().ends_with(c.logged)) << lines.back();
    }
    // A chunked body is read as such.
    RawClient chunked(served.Port());
    ASSERT_TRUE(chunked.Send("POST /echo HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: identity, chunked\r\n\r\n"
                             "5\r\nhello\r\n0\r\n\r\n"));
    auto res = chunked.ReadResponse();
    EXPECT_EQ(BodyOf(res), "hello");
    EXPECT_NE(res.find("X-Passed: yes"), std::string::npos) << res;
    // Idle and half-sent requests are closed after the idle limit.
    RawClient idle(served.Port());
    EXPECT_TRUE(idle.ClosedByPeer());
    RawClient partial(served.Port());
    ASSERT_TRUE(partial.Send("POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: 10\r\n\r\nabc"));
    EXPECT_TRUE(partial.ClosedByPeer());

    RawClient ok(served.Port());
    ASSERT_TRUE(ok.Send("POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\n\r\nhello"));
    EXPECT_EQ(BodyOf(ok.ReadResponse()), "hello");
}

// A client that sends `lead`, then keeps sending (`more` bytes in total, in
// pieces of `piece` with `pause` between them) until it has sent them all or
// a send fails, and then reads what the server answered (also between the
// pieces with `readsBetween`). A small receive buffer keeps answers in the
// server's send queue until the client reads.
struct Sender {
    std::string lead;
    std::size_t more = 0;
    std::size_t piece = 64 * 1024;
    std::chrono::milliseconds pause{0};
    bool readsBetween = false;
    bool smallReceiveBuffer = false;
};

struct Outcome {
    bool sentAll = false;
    std::chrono::steady_clock::duration sending{};  // from the end of the lead to the last send
    std::string received;
    int readEnd = -1;  // 0: the server closed in order; otherwise the errno that ended the read
};

Outcome SendThenRead(std::uint16_t port, const Sender& s) {
    Outcome o;
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (s.smallReceiveBuffer) {
        int size = 4096;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    auto sendAll = [&](const char* p, std::size_t n) {
        while (n > 0) {
            ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
            if (k <= 0) return false;
            p += k;
            n -= static_cast<std::size_t>(k);
        }
        return true;
    };
    char buf[65536];
    bool ok = sendAll(s.lead.data(), s.lead.size());
    auto leadSent = std::chrono::steady_clock::now();
    const std::string filler(s.piece, 'x');
    for (std::size_t sent = 0; ok && sent < s.more; sent += s.piece) {
        ok = sendAll(filler.data(), std::min(s.piece, s.more - sent));
        if (s.pause.count() > 0) std::this_thread::sleep_for(s.pause);
        for (ssize_t n = 1; s.readsBetween && n > 0;) {
            n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) o.received.append(buf, static_cast<std::size_t>(n));
        }
    }
    o.sentAll = ok;
    o.sending = std::chrono::steady_clock::now() - leadSent;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20000) <= 0) break;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            o.readEnd = n == 0 ? 0 : errno;
            break;
        }
        o.received.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return o;
}

// A refused request may still have bytes on their way: the server answers,
// stops sending and reads what still comes for a while before it closes, so
// that its answers are not lost to a reset. A client that never stops
// sending is cut off all the same.
TEST(Listen, ARefusalReachesAClientThatIsStillSending) {
    const std::string post = "POST /echo HTTP/1.1\r\nHost: localhost\r\n";
    const std::size_t mb = 1024 * 1024;
    std::string chunks;  // refused once they pass 4 MB
    for (int i = 0; i < 5; ++i) chunks += "100000\r\n" + std::string(mb, 'c') + "\r\n";
    struct Kind {
        std::string name;
        std::string lead;  // enough to be refused
        int status;
        std::string body;
    } kinds[] = {
        {"body over the limit", post + "Content-Length: " + std::to_string(5 * mb) + "\r\n\r\n", 413,
         "Request Entity Too Large"},
        {"chunked body over the limit", post + "Transfer-Encoding: chunked\r\n\r\n" + chunks, 413,
         "Request Entity Too Large"},
        {"header over the limit",
         post + "Content-Length: " + std::to_string(5 * mb) + "\r\nX-Big: " + std::string(20000, 'h') + "\r\n\r\n", 431,
         "Request Header Fields Too Large"},
        {"transfer coding not ending in chunked", post + "Transfer-Encoding: xchunked\r\n\r\n", 400, "Bad Request"},
    };
    const std::string big(100 * 1024, 'b');
    auto serve = [&](httpfw::App& app) {
        app.Root().Get("/big", [&](httpfw::Ctx& c) { return c.SendString(big); });
        app.Root().Post("/echo", [](httpfw::Ctx& c) { return c.SendString(c.Body()); });
    };
    // Whatever came before the refusal, then the refusal itself, whole.
    auto check = [](std::string received, const std::string& before, const Kind& k) {
        ASSERT_TRUE(received.starts_with(before)) << "only " << received.size() << " of " << before.size()
                                                  << " bytes of the earlier answer";
        received.erase(0, before.size());
        EXPECT_EQ(StatusOf(received), k.status) << received.substr(0, 200);
        EXPECT_NE(received.find("Connection: close\r\n"), std::string::npos) << received.substr(0, 200);
        EXPECT_EQ(BodyOf(received), k.body) << received.substr(0, 200);
    };

    // A client that sends its whole body before it reads: every byte is
    // taken, then the answers and an orderly close come, also when an
    // earlier answer was still on its way.
    {
        auto opt = Quiet();
        opt.lingerTime = std::chrono::seconds(60);  // however slow the machine
        httpfw::App app(opt);
        serve(app);
        testsupport::ServedApp served(app);
        RawClient probe(served.Port());
        ASSERT_TRUE(probe.Send(Get("/big")));
        const std::string bigAnswer = probe.ReadResponse();
        ASSERT_EQ(BodyOf(bigAnswer), big);
        for (const auto& k : kinds) {
            SCOPED_TRACE(k.name);
            for (bool behind : {false, true}) {
                SCOPED_TRACE(behind ? "behind an answer in flight" : "alone");
                Sender sender{(behind ? Get("/big") : "") + k.lead, 5 * mb};
                sender.smallReceiveBuffer = behind;
                auto o = SendThenRead(served.Port(), sender);
                EXPECT_TRUE(o.sentAll);
                EXPECT_EQ(o.readEnd, 0) << std::strerror(o.readEnd);
                check(o.received, behind ? bigAnswer : "", k);
            }
        }
    }

    // Clients that read the answer but keep sending, fast or a little at a
    // time: the server closes within its bound all the same (2 s, or 8 MB
    // read after the answer).
    httpfw::App app(Quiet());
    serve(app);
    testsupport::ServedApp served(app);
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.name);
        struct {
            std::string name;
            Sender sender;
        } senders[] = {
            {"floods", Sender{k.lead, std::size_t(1) << 40, 64 * 1024, {}, true}},
            {"trickles", Sender{k.lead, std::size_t(1) << 40, 1, std::chrono::milliseconds(5), true}},
        };
        for (const auto& [name, sender] : senders) {
            SCOPED_TRACE(name);
            auto o = SendThenRead(served.Port(), sender);
            EXPECT_FALSE(o.sentAll);
            EXPECT_LT(o.sending, std::chrono::seconds(30));
            check(o.received, "", k);
        }
    }
}

}  // namespace
