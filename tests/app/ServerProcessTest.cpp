// The built server as a process: flags, start-up, the readiness probe, the
// port-in-use path, termination and reaping of the children it starts.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "app/CommandLine.h"
#include "app/Install.h"
#include "core/Version.h"
#include "net/HttpClient.h"
#include "support/ChildProcess.h"
#include "support/FakeHttpServer.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ChildOptions;
using testsupport::ChildProcess;
using testsupport::TempDir;
using testsupport::WaitUntil;

// The build has to define this macro as the path of the server binary. It is also passed as
// argv[0], so the usage text shows this same path.
const char* const kServer = BRIMLET_SERVER_BIN;

// A listening socket on 127.0.0.1 with a port the system chose.
class Listener {
public:
    // A constructor cannot return an error, so a failed step is recorded as a test failure and the
    // port stays 0.
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = 0;
        socklen_t len = sizeof a;
        // The order is fixed: bind with port 0 lets the system choose, and only after that can
        // getsockname tell which port it was.
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            ADD_FAILURE() << "cannot listen on 127.0.0.1:0";
        }
        port_ = ntohs(a.sin_port);
    }
    ~Listener() { Close(); }
    // Resetting fd_ makes a second call harmless. Without it, the destructor could close an
    // unrelated descriptor that had been given the same number.
    void Close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int Port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// A port that was free a moment ago.
int FreePort() {
    // The listener is closed on return, so nothing reserves the port, and another process may take
    // it before the caller uses it.
    Listener l;
    return l.Port();
}

// A newline at the end adds no empty entry: "a\nb\n" gives two lines, and empty text gives none.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Counts lines, not occurrences, so a line that holds the text twice adds one.
std::size_t CountContaining(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (const auto& l : Lines(text)) n += l.find(part) != std::string::npos ? 1 : 0;
    return n;
}

// A work directory with an assets folder and an opener script that records
// every URL it is asked to open.
struct Workspace {
    TempDir dir;
    std::string opener;
    std::string openedFile;

    explicit Workspace(bool withIndex = true) {
        // Creates the assets folder even when no index file is wanted, so that a test can have the
        // folder without the page.
        dir.Write("assets/.keep", "");
        if (withIndex) dir.Write("assets/index.html", "<!doctype html><title>t</title>");
        openedFile = dir.File("opened.txt");
        opener = dir.File("open.sh");
        // Each run appends its first argument as one line, so the file shows how often the opener
        // ran as well as which URL it got.
        dir.Write("open.sh", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + openedFile + "'\n");
        ::chmod(opener.c_str(), 0755);
    }
    // Tests poll this before the opener has run, when there is no file yet, so a missing file has
    // to count as no URLs.
    std::vector<std::string> Opened() const { return Lines(dir.Read("opened.txt")); }

    // The child starts in the workspace folder, which is where the relative paths in its arguments
    // are resolved. The opener script takes the place of a browser, the events address stays on
    // this machine, and NO_COLOR asks for plain output, which suits the text searches in the
    // tests.
    ChildOptions Server(std::vector<std::string> args) const {
        ChildOptions o;
        o.argv = {kServer};
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        o.env = {{"BRIMLET_OPEN_COMMAND", opener}, {"BRIMLET_EVENTS_API_URL", "http://127.0.0.1:9"},
                 {"NO_COLOR", "1"}};
        o.cwd = dir.Path();
        return o;
    }
};

TEST(ServerProcess, FlagsHelpAndMalformedLines) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string firstLine;  // of standard error; the usage listing follows
    };
    const Case cases[] = {
        {{"-h"}, 0, "Usage of " + std::string(kServer) + ":"},
        {{"-help"}, 0, "Usage of " + std::string(kServer) + ":"},
        {{"-port", "abc"}, 2, "invalid value \"abc\" for flag -port: parse error"},
        {{"-nope"}, 2, "flag provided but not defined: -nope"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.firstLine);
        // No workspace is needed, because these command lines end the program before it serves
        // anything.
        ChildOptions o;
        o.argv = {kServer};
        o.argv.insert(o.argv.end(), c.args.begin(), c.args.end());
        ChildProcess p(o);
        ASSERT_TRUE(p.Started());
        ASSERT_EQ(p.WaitExit(), c.status);
        std::string usage = app::Usage(kServer);
        // A help request prints the usage plus the settings help for the default data folder. A
        // malformed line prints the error and the usage without that extra part. Both go to
        // standard error.
        std::string want = c.status == 0 ? usage + app::SettingsHelp(".") : c.firstLine + "\n" + usage;
        EXPECT_EQ(p.Stderr(), want);
        EXPECT_EQ(p.Stdout(), "");
    }
}

TEST(ServerProcess, VersionPrintsNameAndVersionOnStandardOutput) {
    for (const char* flag : {"-version", "--version"}) {
        SCOPED_TRACE(flag);
        ChildOptions o;
        // The bad port after the flag shows that the version is printed without looking at the
        // rest of the line.
        o.argv = {kServer, flag, "-port", "abc"};
        ChildProcess p(o);
        ASSERT_TRUE(p.Started());
        ASSERT_EQ(p.WaitExit(), 0);
        EXPECT_EQ(p.Stdout(), std::string("brimlet-server ") + core::kVersion + "\n");
        // regex_match has to cover the whole string, so a version such as 1.2 or 1.2.3-rc would
        // fail.
        EXPECT_TRUE(std::regex_match(std::string(core::kVersion), std::regex(R"([0-9]+\.[0-9]+\.[0-9]+)")));
        EXPECT_EQ(p.Stderr(), "");
    }
}

// The "Max open files" soft and hard limits of a running process (Linux).
std::string OpenFileLimits(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Max open files", 0) != 0) continue;
        // "Max open files" is 14 characters long, so the text after it begins with the two limits.
        // A line with 1024 and 4096 there gives "1024 4096". An empty result means that the file
        // could not be read or had no such line.
        std::istringstream fields(line.substr(14));
        std::string soft, hard;
        fields >> soft >> hard;
        return soft + " " + hard;
    }
    return "";
}

// With few file descriptors, the server first raises its soft limit to the
// hard one; when idle connections, or ones stuck in a header block, then hold
// every descriptor, it closes some to answer a request (the performer's
// page) instead of leaving it in the backlog until they time out.
TEST(ServerProcess, AnswersThePageWhenIdleConnectionsHoldEveryDescriptor) {
    if (!std::filesystem::exists("/proc/self/limits")) GTEST_SKIP() << "needs /proc";
    Workspace ws;
    const std::string page = "<!doctype html><title>own</title>";  // no other test's server serves it
    ws.dir.Write("assets/index.html", page);
    net::HttpClient http;
    net::HttpRequest get;
    get.headers.emplace_back("Connection", "close");  // every request on a new connection
    get.timeout = 10s;
    // A port found free can be taken by another test before the server binds
    // it; the server then exits, and another port is tried.
    std::unique_ptr<ChildProcess> server;
    int port = 0;
    // Gives up after five ports. A child that is not moved into server is destroyed at the end of
    // its round.
    for (int attempt = 0; attempt < 5 && !server; ++attempt) {
        port = FreePort();
        ChildOptions o = ws.Server({"-port", std::to_string(port), "-assets", "./assets"});
        // The shell gets the server path as $0 and its arguments as $@, and exec replaces the
        // shell, so Pid() is the server itself and not a parent shell. The soft limit goes down to
        // 32 first, because the hard limit of 64 must not fall below the soft one.
        o.argv.insert(o.argv.begin(), {"/bin/sh", "-c", "ulimit -Sn 32 && ulimit -Hn 64 && exec \"$0\" \"$@\""});
        auto child = std::make_unique<ChildProcess>(o);
        ASSERT_TRUE(child->Started());
        get.url = "http://127.0.0.1:" + std::to_string(port) + "/client/";
        // The wait ends when this test's own page arrives or when the child has exited. Comparing
        // the body keeps a different server on the same port from being taken for this one.
        bool up = WaitUntil([&] {
            auto r = http.Send(get);
            return (r && r->body == page) || child->WaitExit(0ms).has_value();
        }, 10s);
        // The child is checked once more, since the wait also ends with true when it has exited.
        if (up && !child->WaitExit(0ms)) server = std::move(child);
    }
    ASSERT_TRUE(server) << "the server never answered";
    ChildProcess& p = *server;
    // The server was started with 32 and 64, so equal numbers prove that it raised its own soft
    // limit.
    EXPECT_EQ(OpenFileLimits(p.Pid()), "64 64");

    // Connections that sent nothing, then ones stuck in a header block.
    for (const std::string sent : {"", "GET /client/ HTTP/1.1\r\nHost: localhost\r\nX-Never-Ends: "}) {
        SCOPED_TRACE(sent.empty() ? "nothing sent" : "unfinished header block");
        std::vector<int> held;
        // 150 connections are more than twice the 64 descriptors the server may have. connect can
        // succeed before the server accepts, since the kernel completes the handshake for
        // connections waiting in the backlog.
        for (int i = 0; i < 150; ++i) {
            int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(static_cast<std::uint16_t>(port));
            ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
            if (!sent.empty()) {
                // The server may already have closed this connection. MSG_NOSIGNAL turns that into
                // a failed send instead of a SIGPIPE that would end the whole test program. The
                // text has no blank line at its end, so the header block stays open.
                ASSERT_EQ(::send(fd, sent.data(), sent.size(), MSG_NOSIGNAL), static_cast<ssize_t>(sent.size()));
            }
            held.push_back(fd);
        }
        // The second round repeats the request while the test still holds its sockets, so making
        // room once is not enough.
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round);
            auto t0 = std::chrono::steady_clock::now();
            auto r = http.Send(get);
            ASSERT_TRUE(r) << r.error().text << "\n" << p.Stderr();
            EXPECT_EQ(r->status, 200);
            EXPECT_EQ(r->body, page);
            // The bound is below the request's own 10 s timeout, so an answer that arrives just
            // before the client gives up still fails.
            EXPECT_LT(std::chrono::steady_clock::now() - t0, 8s);
        }
        // Releases these sockets before the next kind of connection is tried.
        for (int fd : held) ::close(fd);
    }
}

TEST(ServerProcess, ServesTheAppOpensItOnceAndExitsCleanlyOnTermination) {
    Workspace ws;
    const int port = FreePort();
    ChildProcess p(ws.Server({"-port", std::to_string(port), "-assets", "./assets"}));
    ASSERT_TRUE(p.Started());

    const std::string url = "http://localhost:" + std::to_string(port) + "/client";
    // The opener runs once the readiness probe has had its answer, so a recorded URL also means
    // that the page was being served.
    ASSERT_TRUE(WaitUntil([&] { return !ws.Opened().empty(); }, 10s)) << p.Stderr();
    EXPECT_EQ(ws.Opened(), std::vector<std::string>{url});

    net::HttpClient http;
    net::HttpRequest get;
    get.url = "http://127.0.0.1:" + std::to_string(port) + "/client";
    get.timeout = 2s;
    // A Result needs a value or an error from the start. This placeholder is what the failure
    // message would show if no request had been made.
    core::Result<net::HttpResponse> res = core::Error("not tried");
    ASSERT_TRUE(WaitUntil([&] {
        res = http.Send(get);
        return res && res->status == 200;
    }, 10s)) << (res ? std::to_string(res->status) : res.error().text);
    EXPECT_EQ(res->body, "<!doctype html><title>t</title>");
    // The start-up line names the address to open, not the root (which is 404).
    EXPECT_TRUE(WaitUntil([&] { return p.Stdout().find(", open " + url + " (") != std::string::npos; }))
        << p.Stdout();

    // A finished child stays in the process table until its parent waits for it, so an empty list
    // means that the server collected the opener's exit status.
    EXPECT_TRUE(WaitUntil([&] { return testsupport::ChildrenOf(p.Pid()).empty(); }))
        << "the opener was not reaped";
    EXPECT_TRUE(p.WaitForStderr(" ready\n"));

    p.Signal(SIGTERM);
    // Exit status 0 means that the server handled SIGTERM and ended normally instead of being
    // killed by it.
    ASSERT_EQ(p.WaitExit(), 0);
    EXPECT_NE(p.Stderr().find(" Exiting\n"), std::string::npos) << p.Stderr();
    // Checked again after the exit, so a second opening at any time during the run would show up.
    EXPECT_EQ(ws.Opened(), std::vector<std::string>{url}) << "the probe opens the browser once";
}

// -data: the server works from that folder (the settings files and the
// settings file are there), and a relative -assets is still taken from the
// folder the server was started in.
TEST(ServerProcess, DataFolderHoldsTheSettingsAndTheSettingsFile) {
    Workspace ws;
    testsupport::FakeHttpServer eventsApi;
    eventsApi.SetHandler([](const testsupport::RecordedRequest&) { return testsupport::FakeReply::Json("{}"); });
    ws.dir.Write("state/app/settings.env", "# the credential test goes here\nBRIMLET_EVENTS_API_URL=" +
                                               eventsApi.BaseUrl() + "\n");
    const int port = FreePort();
    ChildOptions o = ws.Server({"-port", std::to_string(port), "-assets", "./assets", "-data", "state/app"});
    // The environment wins over settings.env, so the variable has to be gone from the child's own
    // list and also from what it inherits. Otherwise the address in the file would never be used.
    std::erase_if(o.env, [](const auto& kv) { return kv.first == "BRIMLET_EVENTS_API_URL"; });
    o.unsetEnv = {"BRIMLET_EVENTS_API_URL"};
    ChildProcess p(o);
    ASSERT_TRUE(p.Started());
    ASSERT_TRUE(WaitUntil([&] { return !ws.Opened().empty(); }, 10s)) << p.Stderr();  // ./assets was found

    net::HttpClient http;
    net::HttpRequest put;
    put.method = "PUT";
    put.url = "http://127.0.0.1:" + std::to_string(port) + "/api/v1/chaturbate/token";
    put.headers = {{"Content-Type", "application/json"}};
    put.body = R"({"username":"u","token":"t"})";
    put.timeout = 5s;
    core::Result<net::HttpResponse> res = core::Error("not tried");
    // Any HTTP answer ends the wait, whatever its status. The status is checked afterwards, so a
    // refusal is reported with its body.
    ASSERT_TRUE(WaitUntil([&] {
        res = http.Send(put);
        return res.has_value();
    }, 10s)) << res.error().text;
    EXPECT_EQ(res->status, 200) << res->body;
    // The relative data folder was resolved from the start folder, and the settings were written
    // there. The next check makes sure that no copy landed beside it.
    EXPECT_EQ(ws.dir.Read("state/app/chatturbate.json"), R"({"token":"t","username":"u"})");
    EXPECT_FALSE(std::filesystem::exists(ws.dir.File("chatturbate.json")));
    // The fake can be reached only through the address in settings.env, so a recorded request
    // proves that the file was read.
    EXPECT_FALSE(eventsApi.Requests().empty());
    p.Signal(SIGTERM);
    EXPECT_EQ(p.WaitExit(), 0);
}

// The account service's address saved in the app is in the settings folder
// and in force again after a restart, with no deployment setting.
TEST(ServerProcess, AccountServiceAddressSavedInTheAppOutlivesTheProcess) {
    Workspace ws;
    testsupport::FakeHttpServer service;
    service.SetHandler([](const testsupport::RecordedRequest&) {
        return testsupport::FakeReply::Json(R"({"code":1000,"data":[]})");
    });
    const int port = FreePort();
    const std::string api = "http://127.0.0.1:" + std::to_string(port) + "/api/v1";
    ChildOptions o = ws.Server({"-port", std::to_string(port), "-data", "state"});
    // An address inherited from the environment would hide whether the saved one is in force.
    o.unsetEnv = {"BRIMLET_QUORVEL_API_URL"};
    net::HttpClient http;
    // Repeats the request until some HTTP answer arrives, which covers the time the server needs
    // to start. If none comes, the failure is recorded and an empty response is returned, so the
    // checks after it fail too.
    auto send = [&](const std::string& method, const std::string& path, const std::string& body) {
        net::HttpRequest r;
        r.method = method;
        r.url = api + path;
        r.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer t"}};
        r.body = body;
        r.timeout = 5s;
        core::Result<net::HttpResponse> res = core::Error("not tried");
        EXPECT_TRUE(WaitUntil([&] { return (res = http.Send(r)).has_value(); }, 10s)) << res.error().text;
        return res ? *res : net::HttpResponse{};
    };
    {
        // The block makes sure that the first process has ended before the second one starts with
        // the same port and data folder.
        ChildProcess p(o);
        ASSERT_TRUE(p.Started());
        auto put = send("PUT", "/account-service", R"({"url":")" + service.BaseUrl() + R"("})");
        EXPECT_EQ(put.status, 200) << put.body;
        // Read while the server is still running, so the address must be on disk when the PUT is
        // answered and not merely at exit.
        EXPECT_EQ(ws.dir.Read("state/quorvel-config.json"), R"({"apiUrl":")" + service.BaseUrl() + R"("})");
        p.Signal(SIGTERM);
        EXPECT_EQ(p.WaitExit(), 0);
    }
    ChildProcess p(o);
    ASSERT_TRUE(p.Started());
    auto got = send("GET", "/account-service", "");
    // The source field tells that the address came from the saved settings.
    EXPECT_EQ(got.body, R"({"url":")" + service.BaseUrl() + R"(","source":"settings"})");
    auto platforms = send("GET", "/quorvel/platforms", "");
    EXPECT_EQ(platforms.status, 200) << platforms.body;
    // One request in total: neither saving the address nor reading it back contacted the service;
    // only the platforms call did.
    ASSERT_EQ(service.RequestCount(), 1u);
    EXPECT_EQ(service.Requests()[0].target, "/system/streamer/platform");
    EXPECT_EQ(p.Stderr().find("calls will fail"), std::string::npos) << p.Stderr();
    p.Signal(SIGTERM);
    EXPECT_EQ(p.WaitExit(), 0);
}

TEST(ServerProcess, InterruptAlsoRunsTheExitCallback) {
    Workspace ws;
    ChildProcess p(ws.Server({"-port", std::to_string(FreePort())}));
    // Waits for the ready line before signalling. A SIGINT that arrived before the handler was in
    // place would kill the process by default, with no exit status 0 and no message.
    ASSERT_TRUE(p.WaitForStderr(" ready\n")) << p.Stderr();
    p.Signal(SIGINT);
    ASSERT_EQ(p.WaitExit(), 0);
    EXPECT_EQ(CountContaining(p.Stderr(), " Exiting"), 1u) << p.Stderr();
}

TEST(ServerProcess, ListenFailuresOpenTheRunningAppAndExitWithOne) {
    // Stays open for the whole test, so its port remains taken while the server tries to bind it.
    Listener taken;
    struct Case {
        std::string port;
        std::string reason;  // in the "failed to listen: " line
    };
    // 70000 is above 65535, the highest TCP port. It goes through the same messages, browser
    // opening and exit status as a port that is taken.
    const Case cases[] = {
        {std::to_string(taken.Port()), "address already in use"},
        {"70000", "invalid port"},  // the system refuses it the same way
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.port);
        Workspace ws;
        const std::string url = "http://localhost:" + c.port + "/client";
        ChildProcess p(ws.Server({"-port", c.port}));
        ASSERT_EQ(p.WaitExit(), 1) << p.Stderr();

        const auto err = p.Stderr();
        const auto inUse = err.find(" Port is already in use. Opening it in browser\n");
        const auto failed = err.find(" failed to listen: ");
        ASSERT_NE(inUse, std::string::npos) << err;
        ASSERT_NE(failed, std::string::npos) << err;
        EXPECT_LT(inUse, failed);
        // The search starts at the failure message, so the reason has to come in or after it and
        // not earlier in the output.
        EXPECT_NE(err.find(c.reason, failed), std::string::npos) << err;
        // The probe may open it too before the process ends.
        ASSERT_TRUE(WaitUntil([&] { return !ws.Opened().empty(); })) << err;
        // The opener is a separate process and may write its line after the server has exited,
        // hence the wait above. The number of openings is left open, but each must name the same
        // URL.
        for (const auto& u : ws.Opened()) EXPECT_EQ(u, url);
    }
}

TEST(ServerProcess, WithoutIndexFileTheProbeKeepsTryingAndNeverOpens) {
    Workspace ws(false);
    // Timed from before the start: the child may probe before the parent
    // runs again.
    const auto start = std::chrono::steady_clock::now();
    ChildProcess p(ws.Server({"-port", std::to_string(FreePort())}));
    // Counts the request log lines on standard output that the probe causes with its own GET of
    // /client.
    ASSERT_TRUE(WaitUntil([&] { return CountContaining(p.Stdout(), "| GET | /client |") >= 5; }, 10s))
        << p.Stdout() << p.Stderr();
    const auto took = std::chrono::steady_clock::now() - start;
    // Five attempts have four pauses of 100 ms between them, which makes at least 400 ms.
    EXPECT_GE(took, 400ms) << "the probe waits 100 ms between attempts";
    for (const auto& l : Lines(p.Stdout())) {
        if (l.find("| GET | /client |") != std::string::npos) {
            // The probe reaches the server each time, but a 404 does not count as ready, so the
            // opener is not started.
            EXPECT_NE(l.find("| 404 |"), std::string::npos) << l;
        }
    }
    EXPECT_TRUE(ws.Opened().empty());
    p.Signal(SIGTERM);
    EXPECT_EQ(p.WaitExit(), 0);
    // Looks once more after the exit, in case shutting down had started the opener.
    EXPECT_TRUE(ws.Opened().empty());
}

}  // namespace
