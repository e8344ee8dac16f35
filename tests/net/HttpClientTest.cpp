/*
 * Drives net::HttpClient against a loopback FakeHttpServer and compares what the server recorded
 * with what the client returned. The fixture pairs one server with one client per test; replies
 * are queued or computed by a handler, Send runs on the test thread or on several threads, and
 * failures are judged by the error text. The loading tests build their own clients, because they
 * are about when libcurl gets loaded and how Send reports a load failure. The last tests need no
 * server and pin the escaping rules of EncodeForm and EscapePathSegment.
 */
#include "net/HttpClient.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <latch>
#include <chrono>
#include <stop_token>
#include <thread>
#include <vector>

#include "net/CurlLibrary.h"
#include "support/FakeHttpServer.h"
#include "support/TestSupport.h"

namespace {

using testsupport::FakeHttpServer;
using testsupport::FakeReply;

class HttpClientTest : public ::testing::Test {
protected:
    // Declared before the client, so it is destroyed after it and outlives the client's open
    // connections.
    FakeHttpServer server;
    net::HttpClient client;
};

TEST_F(HttpClientTest, SendsMethodPathHeadersAndBodyAndReadsTheAnswer) {
    FakeReply reply = FakeReply::Json(R"({"ok":true})", 201);
    reply.headers.emplace_back("X-Answer", "yes");
    server.Enqueue(reply);

    net::HttpRequest req;
    req.method = "POST";
    req.url = server.BaseUrl() + "/a/b?x=1";
    req.headers = {{"Content-Type", "text/plain"}, {"Authorization", "Bearer abc"}};
    req.body = "hello body";
    auto resp = client.Send(req);
    ASSERT_TRUE(resp) << resp.error().text;
    EXPECT_EQ(resp->status, 201);
    EXPECT_EQ(resp->body, R"({"ok":true})");
    // The server sent "X-Answer"; the lower-case lookup checks that header names match without
    // regard to case.
    EXPECT_EQ(resp->Header("x-answer").value_or(""), "yes");

    ASSERT_EQ(server.RequestCount(), 1u);
    auto got = server.Requests()[0];
    EXPECT_EQ(got.method, "POST");
    EXPECT_EQ(got.target, "/a/b?x=1");
    EXPECT_EQ(got.Header("Content-Type"), "text/plain");
    EXPECT_EQ(got.Header("Authorization"), "Bearer abc");
    EXPECT_EQ(got.body, "hello body");
    // libcurl can add "Expect: 100-continue" to an upload by itself, which makes the exchange wait
    // for an interim answer; the client must keep it out.
    EXPECT_FALSE(got.HasHeader("Expect"));
}

TEST_F(HttpClientTest, PostWithoutContentTypeSendsNone) {
    server.Enqueue(FakeReply::Json("{}"));
    net::HttpRequest req;
    req.method = "POST";
    req.url = server.BaseUrl() + "/p";
    req.body = "{}";
    ASSERT_TRUE(client.Send(req));
    // libcurl labels a POST body as a urlencoded form by default, so the client has to suppress
    // that header when the caller gave none.
    EXPECT_FALSE(server.Requests()[0].HasHeader("Content-Type"));
}

TEST_F(HttpClientTest, StopRequestAbortsAStalledCallPromptly) {
    FakeReply r = FakeReply::Json("{}");
    r.stall = true;
    server.Enqueue(r);
    std::stop_source stop;
    net::HttpRequest req;
    req.url = server.BaseUrl() + "/poll";
    std::atomic<bool> finished{false};
    // Starts as an error, so if the thread stored nothing, the text comparison below would show
    // "not run".
    core::Result<net::HttpResponse> result{core::Error{"not run"}};
    std::thread caller([&] {
        result = client.Send(req, stop.get_token());
        finished = true;
    });
    // Stop only once the server has the request; an earlier stop would test a call that had not
    // yet gone out.
    ASSERT_TRUE(server.WaitForRequests(1));
    auto t0 = std::chrono::steady_clock::now();
    stop.request_stop();
    EXPECT_TRUE(testsupport::WaitUntil([&] { return finished.load(); }, std::chrono::milliseconds(500)));
    caller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
    ASSERT_FALSE(result);
    // The request set no method, so this also pins GET as the default and its spelling "Get" in
    // error texts.
    EXPECT_EQ(result.error().text, "Get \"" + server.BaseUrl() + "\": request canceled");
    server.ReleaseStalled(true);
}

TEST_F(HttpClientTest, BadAnswersFailWithAClearErrorThatHidesThePath) {
    // One reply and the limits to request it with. A zero duration means no limit: the stall row
    // has timeout zero, yet must run its full second and end with "too slow" instead of "timed
    // out".
    struct Case {
        const char* name;
        FakeReply reply;
        std::chrono::milliseconds timeout;
        std::chrono::milliseconds stallTimeout;
        std::size_t maxBody;
        std::string wantPart;
    };
    FakeReply stall = FakeReply::Json("{}");
    stall.stall = true;
    // 200000 bytes against a limit of 1000 in its row; the other rows allow 1 << 20 bytes, so size
    // plays no part there.
    FakeReply huge = FakeReply::Json(std::string(200000, 'x'));
    FakeReply mid = FakeReply::Json(std::string(5000, 'y'));
    mid.kind = FakeReply::Kind::CloseMidBody;
    FakeReply closed;
    closed.kind = FakeReply::Kind::CloseAtOnce;
    FakeReply garbage;
    garbage.kind = FakeReply::Kind::Garbage;
    std::vector<Case> cases = {
        {"hangs past the time limit", stall, std::chrono::milliseconds(200), {}, 1 << 20, "timed out"},
        {"sends nothing for the stall limit", stall, {}, std::chrono::milliseconds(1000), 1 << 20, "too slow"},
        {"body too large", huge, {}, {}, 1000, "response body larger than 1000 bytes"},
        {"closed mid-body", mid, {}, {}, 1 << 20, "transfer closed"},
        {"closed without answer", closed, {}, {}, 1 << 20, "Empty reply from server"},
        {"garbage", garbage, {}, {}, 1 << 20, ""},
    };
    // One client and one server serve the whole table, so each failure must leave the client fit
    // for the next call.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.Enqueue(c.reply);
        net::HttpRequest req;
        req.url = server.BaseUrl() + "/secret-token-123/events?x=secret";
        req.timeout = c.timeout;
        req.stallTimeout = c.stallTimeout;
        req.maxBodyBytes = c.maxBody;
        auto resp = client.Send(req);
        ASSERT_FALSE(resp);
        const std::string& text = resp.error().text;
        // rfind with position 0 tests for a prefix. The quoted URL must end right after host and
        // port, with path and query left out.
        EXPECT_EQ(text.rfind("Get \"" + server.BaseUrl() + "\": ", 0), 0u) << text;
        EXPECT_NE(text.find(c.wantPart), std::string::npos) << text;
        // The word stands in both the path and the query, so one search covers a leak of either.
        EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    }
    server.ReleaseStalled(true);
}

TEST_F(HttpClientTest, ErrorShowsTheDisplayUrlWhenGiven) {
    FakeReply closed;
    closed.kind = FakeReply::Kind::CloseAtOnce;
    server.Enqueue(closed);
    net::HttpRequest req;
    req.method = "POST";
    req.url = server.BaseUrl() + "/events/user/tok123/";
    req.displayUrl = server.BaseUrl() + "/events/user/****/";
    auto resp = client.Send(req);
    ASSERT_FALSE(resp);
    // With displayUrl given, the error quotes it in full, path included, so the caller decides
    // what is masked; url itself is used for the request alone.
    EXPECT_EQ(resp.error().text.rfind("Post \"" + req.displayUrl + "\": ", 0), 0u) << resp.error().text;
    EXPECT_EQ(resp.error().text.find("tok123"), std::string::npos);
}

TEST_F(HttpClientTest, MalformedUrlFailsWithoutSending) {
    net::HttpRequest req;
    req.url = "not a url";
    auto resp = client.Send(req);
    ASSERT_FALSE(resp);
    EXPECT_NE(resp.error().text.find("invalid URL"), std::string::npos);
}

TEST_F(HttpClientTest, ConcurrentCallsAllComplete) {
    // Echoing the path gives every request a different right answer, so a reply handed to the
    // wrong caller is noticed.
    server.SetHandler([](const testsupport::RecordedRequest& r) { return FakeReply::Json(r.path); });
    constexpr int kThreads = 6;
    constexpr int kEach = 10;
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while earlier threads are still
        // running.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                net::HttpRequest req;
                std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
                req.url = server.BaseUrl() + path;
                auto resp = client.Send(req);
                if (resp && resp->body == path) ++ok;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(ok.load(), kThreads * kEach);
}

// The timing tells a new connection from a reused one, and a server's wait
// shows in the first byte, after the connect.
TEST_F(HttpClientTest, SequentialCallsReuseOneConnection) {
    server.SetHandler([](const testsupport::RecordedRequest&) {
        auto r = FakeReply::Json("{}");
        // The wait sits on the server's side, so it must show in firstByte and gives the check
        // below a floor of 50 ms.
        r.delay = std::chrono::milliseconds(50);
        return r;
    });
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        net::HttpRequest req;
        // Alternates GET and POST, so the connection must also survive a change of method between
        // calls.
        req.method = i % 2 ? "POST" : "GET";
        req.url = server.BaseUrl() + "/r";
        auto res = client.Send(req);
        ASSERT_TRUE(res);
        const auto& t = res->timing;
        // The first call opens the connection and reports 1; the four after it report 0. The
        // server's own count of 1 at the end confirms it from the other side.
        EXPECT_EQ(t.newConnections, i == 0 ? 1 : 0);
        EXPECT_GE(t.firstByte, std::chrono::milliseconds(50));
        EXPECT_LE(t.connected, t.firstByte);
        EXPECT_LE(t.firstByte, t.total);
    }
    EXPECT_EQ(server.ConnectionCount(), 1u);
}

#if defined(__APPLE__)
constexpr const char* kNotLibcurl = "libSystem.B.dylib";
#else
// A library that does load but has no curl functions, so the failure comes from the symbol lookup
// and not from opening the file.
constexpr const char* kNotLibcurl = "libc.so.6";
#endif

TEST(CurlLoadingTest, ALibraryThatCannotBeLoadedFailsEveryCallClearly) {
    struct Case {
        const char* name;
        const char* file;
        std::string wantPart;  // from the loader's own text
    };
    const std::vector<Case> cases = {
        {"no such file", "libbrimlet-missing-curl.so.4", "libbrimlet-missing-curl.so.4"},
        {"a library without the curl functions", kNotLibcurl, "curl_"},
    };
    FakeHttpServer server;
    server.SetHandler([](const testsupport::RecordedRequest&) { return FakeReply::Json("{}"); });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Construction with a bad file name reports nothing; the error surfaces in Send.
        net::HttpClient client(c.file);
        net::HttpRequest req;
        req.url = server.BaseUrl() + "/x";
        // The second attempt checks that a failed load leaves a state in which Send gives the same
        // clear error again.
        for (int attempt = 0; attempt < 2; ++attempt) {
            auto resp = client.Send(req);
            ASSERT_FALSE(resp);
            const std::string& text = resp.error().text;
            EXPECT_EQ(text.rfind("libcurl could not be loaded: ", 0), 0u) << text;
            EXPECT_NE(text.find(c.wantPart), std::string::npos) << text;
        }
    }
    EXPECT_EQ(server.RequestCount(), 0u);
}

// Start-up must not pay for libcurl: a fresh process (the test re-runs
// itself) holds it only after the first request.
TEST(CurlLoadingTest, LibcurlIsLoadedByTheFirstSendAndNotBefore) {
    // The default style merely forks, and the child would inherit a libcurl that earlier tests had
    // already loaded.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // RTLD_NOLOAD returns a handle only if the library is already in the process, so asking does
    // not load it.
    auto loaded = [] { return dlopen(net::kLibcurlFile, RTLD_LAZY | RTLD_NOLOAD) != nullptr; };
    EXPECT_EXIT(
        {
            auto client = net::NewHttpClient();
            if (loaded()) std::_Exit(1);
            net::HttpRequest req;
            req.url = "http://127.0.0.1:1/";  // refused at once; loading is what counts
            req.timeout = std::chrono::milliseconds(2000);
            (void)client->Send(req);
            std::_Exit(loaded() ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(CurlLoadingTest, FirstCallsFromManyThreadsAtOnceAllSucceed) {
    FakeHttpServer server;
    server.SetHandler([](const testsupport::RecordedRequest& r) { return FakeReply::Json(r.path); });
    net::HttpClient client(net::kLibcurlFile);  // a library of its own: nothing loaded or set up yet
    constexpr int kThreads = 8;
    std::latch start(kThreads);
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            net::HttpRequest req;
            req.url = server.BaseUrl() + "/t" + std::to_string(t);
            // Holds each thread until all 8 have arrived, so the first Sends overlap. Without it
            // one thread could finish loading before the others began.
            start.arrive_and_wait();
            auto resp = client.Send(req);
            if (resp && resp->body == "/t" + std::to_string(t)) ++ok;
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(ok.load(), kThreads);
}

TEST(EncodingTest, FormIsSortedByKeyWithPlusForSpaces) {
    // Keys come out in byte order: email, ignoreVerifyEmail, password. A space becomes "+", while
    // "&" and "=" inside a value become %26 and %3D so they cannot be read as separators.
    EXPECT_EQ(net::EncodeForm({{"password", "a b&c=d"}, {"email", "Joe <j@x.io>"}, {"ignoreVerifyEmail", "true"}}),
              "email=Joe+%3Cj%40x.io%3E&ignoreVerifyEmail=true&password=a+b%26c%3Dd");
    // The sort is stable: both "b" entries keep their given order, 2 before 1.
    EXPECT_EQ(net::EncodeForm({{"b", "2"}, {"a", "1"}, {"b", "1"}}), "a=1&b=2&b=1");
    EXPECT_EQ(net::EncodeForm({}), "");
    // Escaping works byte by byte, so the two UTF-8 bytes give %C3%A9. "~", "-", "." and "_" stay,
    // and a literal "+" must become %2B because a bare one means a space.
    EXPECT_EQ(net::EncodeForm({{"k", "\xC3\xA9~-._+"}}), "k=%C3%A9~-._%2B");
}

TEST(EncodingTest, PathSegmentEscapesSeparators) {
    // In a path a space is %20, not "+". "/", "?" and "#" would end the segment or the path, and
    // "%" is escaped so that existing text is not taken for an escape.
    EXPECT_EQ(net::EscapePathSegment("a b/c?d#e%f"), "a%20b%2Fc%3Fd%23e%25f");
    // These characters are legal inside a segment and stay as they are, unlike in EncodeForm.
    EXPECT_EQ(net::EscapePathSegment("user@x:1=2&3+4$"), "user@x:1=2&3+4$");
    EXPECT_EQ(net::EscapePathSegment("\xC3\xA9"), "%C3%A9");
}

}  // namespace
