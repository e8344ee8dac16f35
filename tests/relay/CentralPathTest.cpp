// The central path in process: a fake Events API, the real events worker, the
// hub and the WebSocket routes on a real listener, and real WebSocket clients.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "RelayFixtures.h"
#include "account/Client.h"
#include "account/QuorvelApp.h"
#include "api/AccountRoutes.h"
#include "api/CredentialRoutes.h"
#include "api/ObsRoutes.h"
#include "api/WebsocketRoutes.h"
#include "core/Log.h"
#include "events/App.h"
#include "events/ChatrubateWorker.h"
#include "events/CredsProvider.h"
#include "httpfw/Http.h"
#include "net/HttpClient.h"
#include "obs/ObsApp.h"
#include "relay/WsApp.h"
#include "support/FakeHttpServer.h"
#include "support/FakeObsServer.h"
#include "support/ServedApp.h"
#include "support/TestSupport.h"
#include "support/WsTestClient.h"

namespace {

using namespace std::chrono_literals;
using testsupport::WsTestClient;
using relaytest::Memory;
using relaytest::StandardRules;

std::string TipEvent(std::int64_t tokens, const std::string& message, const std::string& user = "fan") {
    std::string m, u;
    core::json::AppendQuoted(m, message);
    core::json::AppendQuoted(u, user);
    return R"({"method":"tip","id":"x","object":{"broadcaster":"u","tip":{"tokens":)" + std::to_string(tokens) +
           R"(,"isAnon":false,"message":)" + m + R"(},"user":{"username":)" + u + "}}}";
}

std::string Reaction(const std::string& level, std::int64_t duration, std::int64_t amount, const std::string& msg) {
    relay::TipData d{level, duration, amount, msg};
    return relay::WireMessage(d);
}

// Events API -> worker -> hub -> routes on a listener.
class CentralPath : public ::testing::Test {
protected:
    void SetUp() override { Start({}); }

    void Start(httpfw::AppOptions appOpts) {
        events_.SetHandler([this](const testsupport::RecordedRequest&) {
            std::string batch;
            {
                std::lock_guard lk(mu_);
                if (!batches_.empty()) {
                    batch = std::move(batches_.front());
                    batches_.pop_front();
                }
            }
            auto reply = testsupport::FakeReply::Json(R"({"events":[)" + batch + R"(],"nextUrl":")" +
                                                      events_.BaseUrl() + R"(/next"})");
            if (batch.empty()) reply.delay = 10ms;
            return reply;
        });

        auto creds = std::make_shared<Memory<events::Creds>>(events::Creds{"secret-token", "u"});
        auto provider = events::NewTokenProvider(creds);
        obs::AppOptions oo;
        oo.limits = obsLimits_;
        obsApp_ = std::make_shared<obs::ObsApp>(std::make_shared<Memory<obs::ObsConfig>>(obsConfig_),
                                                "http://localhost:1", oo);
        auto accountClient = accountSettings_ ? account::NewClient(net::NewHttpClient(), *accountSettings_) : nullptr;
        auto quorvel = std::make_shared<account::QuorvelApp>(
            std::make_shared<Memory<account::TipsRules>>(StandardRules()), [] { return core::Ok(); }, accountClient);
        events::WorkerOptions wo;
        wo.eventsApiUrl = events_.BaseUrl();
        wo.batchPause = 1ms;
        wo.failWait = 10ms;
        wo.configWait = 10ms;
        auto http = net::NewHttpClient();
        worker_ = events::NewChatrubateWorker(provider, quorvel, http, wo);
        relay::WsOptions ho;
        ho.shutdownDelay = 60s;
        ho.exit = [exited = exited_](int) { *exited = true; };
        hub_ = relay::NewWebsocketApp(worker_, obsApp_, quorvel, ho);
        hub_->Setup();
        auto facade = events::NewApp(provider, worker_, nullptr, http,
                                     credsTestUrl_.empty() ? events_.BaseUrl() : credsTestUrl_, credsTestLimits_);

        appOpts.printStartup = false;
        app_ = std::make_unique<httpfw::App>(appOpts);
        api::AppRouter(app_->Sub("/api/v1").Sub("/chaturbate"), facade);
        api::ObsRoutes(app_->Sub("/api/v1").Sub("/obs"), obsApp_);
        if (accountClient) api::AddQuorvelRoutes(app_->Sub("/api/v1").Sub("/quorvel"), quorvel, accountClient);
        api::WebsocketRoutes(*app_, hub_);
        served_ = std::make_unique<testsupport::ServedApp>(*app_);
        port_ = served_->Port();
        workerThread_ = std::jthread([this](std::stop_token st) { worker_->Run(st); });
    }

    void TearDown() override {
        workerThread_ = {};
        served_.reset();
        EXPECT_FALSE(*exited_);
    }

    void Queue(std::string batch) {
        std::lock_guard lk(mu_);
        batches_.push_back(std::move(batch));
    }

    std::unique_ptr<WsTestClient> Client(const char* registration, WsTestClient::Options opt = {}) {
        auto c = std::make_unique<WsTestClient>(port_, "/ws/7?v=2", opt);
        EXPECT_TRUE(c->Connected()) << c->LastError();
        if (registration) {
            EXPECT_TRUE(c->Send(registration));
        }
        return c;
    }

    // Waits until `n` connections are in the registry.
    void WaitRegistered(std::size_t n) {
        ASSERT_TRUE(testsupport::WaitUntil([&] { return hub_->RegisteredCount() == n; }))
            << hub_->RegisteredCount() << " registered, want " << n;
    }

    // Set before Start: the OBS settings in store, the OBS client's limits,
    // where the credential test goes (empty: the fake Events API) and its bounds.
    std::optional<obs::ObsConfig> obsConfig_;
    obs::ClientLimits obsLimits_{2000ms, 2000ms, 2000ms};
    std::string credsTestUrl_;
    events::CredsTestLimits credsTestLimits_;
    // Set: the account service routes, with a client of these settings.
    std::optional<account::ClientSettings> accountSettings_;

    struct Answer {
        long status = 0;
        std::string body;
        std::chrono::steady_clock::time_point sent;
        std::chrono::steady_clock::time_point at;  // when the answer or the failure came
        std::chrono::steady_clock::duration took() const { return at - sent; }
        net::HttpResponse::Timing timing;  // of an answered call
        // Where the time went: a slow connect is the machine's TCP (a lost
        // SYN waits a second), a slow first byte after it is the server's.
        std::string Breakdown() const {
            return "took " + std::to_string(took() / 1ms) + " ms: connected after " +
                   std::to_string(timing.connected / 1ms) + " ms (" + std::to_string(timing.newConnections) +
                   " new connections), first byte after " + std::to_string(timing.firstByte / 1ms) +
                   " ms, done after " + std::to_string(timing.total / 1ms) + " ms";
        }
    };
    Answer Call(const std::string& method, const std::string& path, const std::string& body = "",
                net::Headers headers = {}) {
        net::HttpRequest r;
        r.method = method;
        r.url = "http://127.0.0.1:" + std::to_string(port_) + path;
        r.body = body;
        r.headers = std::move(headers);
        if (!body.empty()) r.headers.emplace_back("Content-Type", "application/json");
        r.timeout = 30s;
        Answer a;
        a.sent = std::chrono::steady_clock::now();
        auto res = http_->Send(r);
        a.at = std::chrono::steady_clock::now();
        if (!res) {
            a.body = res.error().text;
            return a;
        }
        a.status = res->status;
        a.body = res->body;
        a.timing = res->timing;
        return a;
    }

    // Meanwhile other routes answer at once, and a new client registers and
    // is sent a tip at once: well within the held parties' limits of 3 s, and
    // with room for a slow, busy machine.
    static constexpr auto kAtOnce = 1500ms;
    void OthersGoOn() {
        Answer token = Call("GET", "/api/v1/chaturbate/token");
        EXPECT_EQ(token.status, 200) << token.body;
        EXPECT_EQ(token.body, R"({"token":"secret-token","username":"u"})");
        EXPECT_LT(token.took(), kAtOnce) << token.Breakdown();

        const auto start = std::chrono::steady_clock::now();
        const std::size_t before = hub_->RegisteredCount();
        auto fan = Client(R"({"type":"wait-event"})");
        EXPECT_TRUE(testsupport::WaitUntil([&] { return hub_->RegisteredCount() == before + 1; }, kAtOnce))
            << "registered after " << (std::chrono::steady_clock::now() - start) / 1ms << " ms";
        Queue(TipEvent(25, "still here"));
        EXPECT_EQ(fan->Read(kAtOnce), Reaction("2", 10, 25, "still here"));
    }

    std::shared_ptr<net::HttpClient> http_ = net::NewHttpClient();

    testsupport::FakeHttpServer events_;
    std::shared_ptr<obs::ObsApp> obsApp_;
    std::mutex mu_;
    std::deque<std::string> batches_;
    std::shared_ptr<events::ChatrubateWorker> worker_;
    std::shared_ptr<relay::WsApp> hub_;
    std::unique_ptr<httpfw::App> app_;
    std::unique_ptr<testsupport::ServedApp> served_;
    std::jthread workerThread_;
    std::uint16_t port_ = 0;
    std::shared_ptr<std::atomic<bool>> exited_ = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(CentralPath, TipReachesEveryEventClientAndNoOneElse) {
    testsupport::LogCapture log;
    auto a = Client(R"({"type":"wait-event"})");
    auto b = Client(R"({"type":"wait-event"})");
    auto plain = Client(R"({"type":"client"})");
    auto silent = Client(nullptr);
    WaitRegistered(3);

    Queue(TipEvent(25, "") + "," + TipEvent(30, "nothing") + "," + TipEvent(1000, "<3 & more"));
    const std::string first = Reaction("2", 10, 25, "");
    const std::string last = Reaction("9", 60, 1000, "<3 & more");
    EXPECT_EQ(first, "{\"level\":\"2\",\"reactionTime\":10,\"amount\":25,\"message\":\"\"}\n");
    for (auto* c : {a.get(), b.get()}) {
        EXPECT_EQ(c->Read(), first);
        EXPECT_EQ(c->Read(), last);
    }
    EXPECT_NE(last.find("\\u003c3 \\u0026 more"), std::string::npos);
    // A tip's lines are written once its reaction is on its way: the last
    // tip's may come just after the clients have its reaction.
    EXPECT_TRUE(log.WaitForPart("Got tip and send event: {9 60 1000 <3 & more}"));
    EXPECT_TRUE(log.Contains("Got tip and send event: {2 10 25 }"));
    EXPECT_TRUE(log.Contains("unknown tokens amount"));
    EXPECT_EQ(worker_->TipsAmount(), 25 + 30 + 1000);  // counted before the relay, whatever its outcome

    // Both now register for events; the first thing each receives is the
    // next tip, so neither was sent the earlier ones.
    ASSERT_TRUE(plain->Send(R"({"type":"wait-event"})"));
    ASSERT_TRUE(silent->Send(R"({"type":"wait-event"})"));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return hub_->RegisteredCounts().events == 4; }));
    Queue(TipEvent(50, "again"));
    const std::string again = Reaction("3", 15, 50, "again");
    for (auto* c : {plain.get(), silent.get(), a.get(), b.get()}) EXPECT_EQ(c->Read(), again);
    EXPECT_FALSE(log.Contains("secret-token"));
}

// Tip messages, user names and event methods come from outside. In the log
// their control bytes and line separators are escapes, so that a tip can
// neither write a line of its own nor reach a terminal as an escape
// sequence; everything else, and the lines' own words, stay as they are.
TEST_F(CentralPath, OutsideTextReachesTheLogEscaped) {
    struct Case {
        std::string sent;
        std::string logged;
    };
    const Case cases[] = {
        {"\n2026/12/21 00:00:00 FORGED \x1b[31m", "%0A2026/12/21 00:00:00 FORGED %1B[31m"},
        {"a\rb\tc\x7f" "d\x01", "a%0Db%09c%7Fd%01"},
        {"x\u2028y\u2029z", "x%E2%80%A8y%E2%80%A9z"},
        {std::string("nul\0here", 8), "nul%00here"},
        {"ends with a line feed\n", "ends with a line feed%0A"},
        {"\u00fcn\u00efc\u00f6d\u00e9 \U0001F389 \u2027 <b>&amp; 100% %0A", "\u00fcn\u00efc\u00f6d\u00e9 \U0001F389 \u2027 <b>&amp; 100% %0A"},
    };
    testsupport::LogCapture log;
    auto fan = Client(R"({"type":"wait-event"})");
    WaitRegistered(1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.logged);
        std::string method;
        core::json::AppendQuoted(method, c.sent);
        Queue(TipEvent(25, c.sent, c.sent) + R"(,{"method":)" + method + R"(,"id":"y","object":{}})");
        EXPECT_EQ(fan->Read(), Reaction("2", 10, 25, c.sent));
        EXPECT_TRUE(log.WaitFor("Got tip and send event: {2 10 25 " + c.logged + "}"));
        EXPECT_TRUE(log.WaitFor("received incorrect method: " + c.logged));
        EXPECT_TRUE(log.WaitFor(c.logged));
        EXPECT_TRUE(log.WaitForPart("recived action: &{u {25 false " + c.logged + "} {" + c.logged + " "));
    }
    for (const auto& line : log.Lines()) {
        SCOPED_TRACE(line);
        ASSERT_FALSE(line.empty());
        EXPECT_EQ(line.find('\n'), line.size() - 1);
        for (char ch : line.substr(0, line.size() - 1)) {
            EXPECT_FALSE(static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f);
        }
        EXPECT_EQ(line.find("\u2028"), std::string::npos);
        EXPECT_EQ(line.find("\u2029"), std::string::npos);
    }
}

TEST_F(CentralPath, ConnectionHandlerLogsUpgradeValues) {
    testsupport::LogCapture log;
    auto c = Client(R"({"type":"client"})");
    WaitRegistered(1);
    auto m = log.Messages();
    auto at = std::find(m.begin(), m.end(), "true");
    ASSERT_NE(at, m.end());
    // The three lines come one after another from the connection's own task.
    ASSERT_GE(m.end() - at, 3);
    EXPECT_EQ(at[1], "7");
    EXPECT_EQ(at[2], "2");
}

TEST_F(CentralPath, PlainRequestGets426) {
    for (const char* target : {"/ws/1", "/ws"}) {
        SCOPED_TRACE(target);
        httpfw::Request req;
        req.target = target;
        auto res = app_->Test(req);
        ASSERT_TRUE(res) << res.error().text;
        EXPECT_EQ(res->status, 426);
        EXPECT_EQ(res->body, "Upgrade Required");
        EXPECT_EQ(res->Header("Content-Type").value_or(""), "text/plain; charset=utf-8");
    }
}

// A client that closes politely may then wait for the server to drop the TCP
// connection, as clients are told to: the server lets it go within a second
// of its close reply, and the clean-up runs as for any other close.
TEST_F(CentralPath, ClosingClientIsLetGoWhetherOrNotItDropsTcp) {
    struct Case {
        int code;  // 0: a close frame without a status
        bool dropsTcp;
        std::string want;
    } cases[] = {
        {1000, true, "read: websocket: close 1000 (normal)"},
        {1000, false, "read: websocket: close 1000 (normal)"},
        {1001, true, "read: websocket: close 1001 (going away)"},
        {1001, false, "read: websocket: close 1001 (going away)"},
        {0, true, "read: websocket: close 1005 (no status)"},
        {0, false, "read: websocket: close 1005 (no status)"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.want + (k.dropsTcp ? ", client drops TCP" : ", client keeps TCP open"));
        testsupport::LogCapture log;
        testsupport::WsTestClient c(port_, "/ws/1");
        ASSERT_TRUE(c.Connected()) << c.LastError();
        ASSERT_TRUE(c.Send(R"({"type":"wait-event"})"));
        WaitRegistered(1);
        ASSERT_TRUE(c.SendCloseFrame(k.code)) << c.LastError();
        if (k.dropsTcp) c.Drop();
        // The client stays silent until the server has let it go.
        EXPECT_TRUE(log.WaitFor(k.want, 2500ms));
        EXPECT_TRUE(log.WaitFor("Zero connections detected. Shutting down in 5 seconds...", 2500ms));
        EXPECT_EQ(hub_->RegisteredCount(), 0u);
        if (!k.dropsTcp) {
            EXPECT_TRUE(c.DroppedByServer(2s));
        }
    }
}

// Bad clients end only their own connection; the others keep receiving.
TEST_F(CentralPath, BadClientsDoNotDisturbOthers) {
    testsupport::LogCapture log;
    auto good = Client(R"({"type":"wait-event"})");
    auto binary = Client(nullptr);
    ASSERT_TRUE(binary->SendBinary(R"({"type":"wait-event"})"));  // any data type registers
    WaitRegistered(2);

    auto garbage = Client(R"({"type":"client"})");
    WaitRegistered(3);
    ASSERT_TRUE(garbage->Send("hello"));
    EXPECT_TRUE(garbage->WaitEnded());
    auto huge = Client(R"({"type":"client"})");
    WaitRegistered(3);
    huge->Send(std::string(4 * 1024 * 1024, 'x'));  // may fail half-way: the server hangs up
    EXPECT_TRUE(huge->WaitEnded());
    WaitRegistered(2);
    EXPECT_TRUE(log.WaitForPart("unmarshal: "));
    EXPECT_TRUE(log.WaitForPart("read: "));

    Queue(TipEvent(10, "still here"));
    const std::string want = Reaction("1", 5, 10, "still here");
    EXPECT_EQ(good->Read(), want);
    EXPECT_EQ(binary->Read(), want);
}

// Many clients connecting and leaving at once while tips flow: the registry
// ends up with the one that stayed, which got every tip.
TEST_F(CentralPath, BurstOfClientsComingAndGoing) {
    auto quiet = core::SetLogSink([](std::string_view) {});
    auto anchor = Client(R"({"type":"wait-event"})");
    WaitRegistered(1);
    constexpr int kThreads = 8, kPerThread = 25;
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t) {
        ts.emplace_back([&] {
            std::vector<std::unique_ptr<WsTestClient>> mine;
            for (int i = 0; i < kPerThread; ++i) {
                auto c = std::make_unique<WsTestClient>(port_, "/ws/b");
                if (c->Connected()) {
                    c->Send(i % 2 ? R"({"type":"wait-event"})" : R"({"type":"client"})");
                    mine.push_back(std::move(c));
                }
            }
            for (std::size_t i = 0; i < mine.size(); ++i) {
                if (i % 3 == 0) mine[i]->Close();
                else mine[i].reset();  // drops the TCP connection without a close frame
            }
        });
    }
    for (int i = 0; i < 20; ++i) Queue(TipEvent(100, std::to_string(i)));
    for (auto& t : ts) t.join();
    for (int i = 0; i < 20; ++i) EXPECT_EQ(anchor->Read(), Reaction("4", 20, 100, std::to_string(i)));
    WaitRegistered(1);
    core::SetLogSink(quiet);
}

class SlowClient : public CentralPath {
protected:
    void SetUp() override {
        httpfw::AppOptions o;
        // Long enough for a reading client on a loaded machine to keep up;
        // the queue limit is above what the test sends, so the stalled
        // client goes by the write limit alone.
        o.wsWriteLimit = 1s;
        o.wsMaxQueuedBytes = 64 * 1024 * 1024;
        Start(o);
    }
};

// A client that stops reading is dropped once a write to it cannot complete;
// every other client gets each reaction without waiting for it.
TEST_F(SlowClient, StalledReaderIsDroppedOthersKeepReceiving) {
    testsupport::LogCapture log;
    WsTestClient::Options stalledOpt;  // never reads
    stalledOpt.receiveBuffer = 4096;
    auto stalled = Client(R"({"type":"wait-event"})", stalledOpt);
    auto good = Client(R"({"type":"wait-event"})");
    WaitRegistered(2);

    const std::string big(256 * 1024, 'm');
    constexpr int kTips = 40;  // ~10 MB: far more than the socket buffers hold
    // The good client reads on a thread that does nothing else, so that it
    // keeps up even on a loaded machine; the comparisons come afterwards.
    auto reader = std::async(std::launch::async, [&] {
        std::vector<std::string> got;
        for (int i = 0; i < kTips; ++i) {
            auto m = good->Read(10s);
            if (!m) break;
            got.push_back(std::move(*m));
        }
        return got;
    });
    for (int i = 0; i < kTips; ++i) Queue(TipEvent(200, big + std::to_string(i)));
    const std::vector<std::string> got = reader.get();
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kTips)) << "tip " << got.size() << " did not arrive";
    for (int i = 0; i < kTips; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i)], Reaction("5", 25, 200, big + std::to_string(i)));
    WaitRegistered(1);
    EXPECT_TRUE(log.WaitForPart("read: websocket: "));
    Queue(TipEvent(10, "after"));
    EXPECT_EQ(good->Read(), Reaction("1", 5, 10, "after"));
}

// An OBS that has stopped answering and an Events API that holds the
// credential test: the server is connected to the first, and the test goes
// to the second.
class FrozenParties : public CentralPath {
protected:
    void SetUp() override {
        obs_.On("GetCurrentProgramScene", testsupport::FakeObsServer::Reply::Ok(R"({"sceneName":"Scene"})"));
        obs_.On("GetSceneItemList", testsupport::FakeObsServer::Reply::Ok(
                                        R"({"sceneItems":[{"sourceName":"tarvik-overlay","sourceUuid":"u-1",)"
                                        R"("sceneItemIndex":0,"sceneItemId":1,"sourceType":"OBS_SOURCE_TYPE_INPUT"}]})"));
        obsConfig_ = obs::ObsConfig{obs_.Url(), ""};
        obsLimits_.request = kObsLimit;
        hung_.SetHandler([](const testsupport::RecordedRequest&) {
            testsupport::FakeReply r;
            r.stall = true;
            return r;
        });
        credsTestUrl_ = hung_.BaseUrl();
        credsTestLimits_.limit = kLimit;
        Start({});
        ASSERT_TRUE(obsApp_->Start());
        obs_.On("GetVersion", testsupport::FakeObsServer::Reply::Of(testsupport::FakeObsServer::Reply::Kind::Stall));
    }

    void TearDown() override {
        hung_.ReleaseStalled(true);
        CentralPath::TearDown();
    }

    static constexpr auto kLimit = 3000ms;
    // Callers wait for their turn on the OBS connection (up to 7 of them)
    // and then for their own answer: the last of 8 ends after 8 limits.
    static constexpr auto kObsLimit = 1000ms;
    static constexpr auto kObsHeld = 8 * kObsLimit;
    testsupport::FakeObsServer obs_;
    testsupport::FakeHttpServer hung_;
};

// A browser app polling the connection status of a frozen OBS, and saves of
// credentials that the Events API never answers, hold up no one else: other
// routes, a new client's registration and the relay of tips go on at once,
// and the frozen parties' own callers end within their time limit.
TEST_F(FrozenParties, HoldUpOnlyTheirOwnCallers) {
    std::vector<std::future<Answer>> statuses, saves;
    for (int i = 0; i < 100; ++i) {
        statuses.push_back(std::async(std::launch::async, [&] { return Call("GET", "/api/v1/obs/connection-status"); }));
    }
    for (int i = 0; i < 40; ++i) {
        saves.push_back(std::async(std::launch::async, [&] {
            return Call("PUT", "/api/v1/chaturbate/token", R"({"token":"t","username":"u"})");
        }));
    }
    ASSERT_TRUE(testsupport::WaitUntil([&] { return !obs_.Requests().empty() && hung_.Stalled() > 0; }));

    OthersGoOn();

    for (auto& f : statuses) {
        Answer a = f.get();
        EXPECT_EQ(a.status, 200) << a.body;
        EXPECT_EQ(a.body, R"({"status":false})");
        EXPECT_LT(a.took(), kObsHeld + 2000ms);
    }
    // At most 8 wait at once; on a slow machine later calls may start after
    // the first waiters timed out and take their places, but never all 100.
    EXPECT_LE(obs_.Requests().size(), 4u + 24u) << "the scene setup's requests, then a few GetVersion";
    for (auto& f : saves) {
        Answer a = f.get();
        EXPECT_EQ(a.status, 400) << a.body;
        if (a.body != R"({"error":")" + std::string(events::kTooManyTests) + R"("})") {
            EXPECT_NE(a.body.find("timed out"), std::string::npos) << a.body;
        }
        EXPECT_LT(a.took(), kLimit + 2000ms);
    }
    EXPECT_LE(hung_.RequestCount(), 4u);
}

// An account service that accepts requests and never answers them, and an
// OBS that accepts the socket and never answers the WebSocket upgrade.
class SilentServices : public CentralPath {
protected:
    void SetUp() override {
        account_.SetHandler([](const testsupport::RecordedRequest&) {
            testsupport::FakeReply r;
            r.stall = true;
            return r;
        });
        account::ClientSettings as;
        as.baseUrl = account_.BaseUrl();
        as.stallTimeout = kLimit;
        accountSettings_ = as;
        obsConfig_ = obs::ObsConfig{obs_.Url(), ""};
        obsLimits_.dial = kLimit;
        Start({});
    }

    void TearDown() override {
        account_.ReleaseStalled(true);
        CentralPath::TearDown();
    }

    static constexpr auto kLimit = 3000ms;
    testsupport::FakeHttpServer account_;
    testsupport::FakeObsServer obs_{[] {
        testsupport::FakeObsServer::Options o;
        o.answerUpgrade = false;
        return o;
    }()};
};

// Calls that wait for the account service or for an OBS dial take only a few
// threads: the others fail at once, the held ones within their limit, and
// nothing else waits.
TEST_F(SilentServices, HoldUpOnlyTheirOwnCallers) {
    std::vector<std::future<Answer>> accountCalls, connects;
    for (int i = 0; i < 60; ++i) {
        accountCalls.push_back(std::async(std::launch::async, [&] {
            return Call("GET", "/api/v1/quorvel/platforms", "", {{"Authorization", "Bearer t"}});
        }));
    }
    for (int i = 0; i < 20; ++i) {
        connects.push_back(std::async(std::launch::async, [&] { return Call("POST", "/api/v1/obs/connect"); }));
    }
    ASSERT_TRUE(testsupport::WaitUntil([&] { return account_.Stalled() > 0 && obs_.Connections() > 0; }));

    OthersGoOn();

    const std::string refusedCall = R"({"error":")" + std::string(account::kTooManyCalls) + R"("})";
    int held = 0;
    for (auto& f : accountCalls) {
        Answer a = f.get();
        EXPECT_EQ(a.status, 500) << a.body;
        if (a.body != refusedCall) {
            EXPECT_EQ(a.body, R"({"error":"Internal server error"})");
            ++held;
        }
        EXPECT_LT(a.took(), kLimit + 2000ms);
    }
    EXPECT_GE(held, 1);
    EXPECT_LE(account_.RequestCount(), 8u);

    const std::string refusedStart = R"({"error":")" + std::string(obs::kTooManyStarts) + R"("})";
    held = 0;
    for (auto& f : connects) {
        Answer a = f.get();
        EXPECT_EQ(a.status, 500) << a.body;
        if (a.body != refusedStart) ++held;
        EXPECT_LT(a.took(), kLimit + 2000ms);
    }
    EXPECT_GE(held, 1);
    EXPECT_LE(obs_.Connections(), 4);
}

}  // namespace
