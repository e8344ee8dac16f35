// The control app's routes on the real worker, tip-rule cache, OBS object and
// hub: status through each link's states, saving tip rules, test reactions.
#include "api/ControlRoutes.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "account/TimeText.h"
#include "api/WebsocketRoutes.h"
#include "events/WorkerRig.h"
#include "storage/JsonStorage.h"
#include "support/FakeObsServer.h"
#include "support/ServedApp.h"
#include "support/TestSupport.h"
#include "support/WsTestClient.h"

namespace {

using namespace std::chrono_literals;
using testsupport::FakeObsServer;
using testsupport::FakeReply;

// The text is compact and in the field order the app writes, because tests compare the file with
// it byte for byte. Amount 10 gives level 1 for 5, 25 gives level 2 for 10, and 1000 gives level 9
// for 60. Amounts such as 7 and 26 have no rule here, and tests depend on that.
constexpr const char* kRules =
    R"({"productId":"7","platformId":"11111","mode1Token":10,"mode1Duration":5,"mode2Token":25,"mode2Duration":10,)"
    R"("mode3Token":50,"mode3Duration":15,"mode4Token":100,"mode4Duration":20,"mode5Token":200,"mode5Duration":25,)"
    R"("mode6Token":300,"mode6Duration":30,"mode7Token":500,"mode7Duration":40,"mode8Token":750,"mode8Duration":50,)"
    R"("mode9Token":1000,"mode9Duration":60,"id":"r1","userId":"u1"})";

// The nine pairs with the given first amount and otherwise 11..18 / 1..8.
std::string Pairs(const std::string& mode1Token = "1") {
    // The first amount is pasted in as raw JSON, so a caller can pass -5, 2.5, null or a quoted
    // text as well as a number.
    std::string s = R"("mode1Token":)" + mode1Token + R"(,"mode1Duration":1)";
    // For i = 2 this adds amount 11 and duration 2, and for i = 9 amount 18 and duration 9. A
    // first amount of 1 or 3 therefore never equals a later one.
    for (int i = 2; i <= 9; ++i)
        s += ",\"mode" + std::to_string(i) + "Token\":" + std::to_string(9 + i) + ",\"mode" + std::to_string(i) +
             "Duration\":" + std::to_string(i);
    return s;
}

// One app serves both the control routes and the websocket route, over a single worker, rule
// cache, OBS object and hub, so a change made through any of them shows in the status. Members are
// destroyed in reverse order: the temporary directory goes last, after the stores that keep their
// files in it.
struct ControlRoutesTest : ::testing::Test {
    testsupport::TempDir dir;
    eventstest::WorkerRig rig{eventstest::FastOptions(), nullptr};
    std::shared_ptr<storage::JsonStorage<account::TipsRules>> rulesStore =
        storage::NewJsonStorage<account::TipsRules>(dir.File("tip-rules.json"));
    std::shared_ptr<storage::JsonStorage<obs::ObsConfig>> obsStore =
        storage::NewJsonStorage<obs::ObsConfig>(dir.File("obs-config.json"));
    std::shared_ptr<obs::ObsApp> obsApp;
    // Counts calls of the hook given to the rule cache below: a refused PUT must leave it at 0 and
    // a saved one must raise it to 1. It is declared before the cache because the hook uses it.
    std::atomic<int> reloads{0};
    std::shared_ptr<account::QuorvelApp> quorvel = std::make_shared<account::QuorvelApp>(
        rulesStore, [this] { ++reloads; return core::Ok(); }, nullptr);
    // An address set by the deployment setting.
    std::shared_ptr<account::ServiceAddress> accountAddress = account::NewServiceAddress(
        "http://127.0.0.1:1", storage::NewJsonStorage<account::ServiceConfig>(dir.File("quorvel-config.json")),
        account::NewClient(net::NewHttpClient(), {}));
    // The hub and the status route must get this same object. With two separate ones the status
    // would not list what the hub records.
    std::shared_ptr<relay::RecentTips> recentTips = std::make_shared<relay::RecentTips>();
    std::shared_ptr<relay::WsApp> hub;
    std::unique_ptr<httpfw::App> app;
    std::unique_ptr<testsupport::ServedApp> served;

    ControlRoutesTest() {
        // The OBS object is built here and not in its member initializer because its time limits
        // have to be set in the options first.
        obs::AppOptions o;
        o.limits = obs::ClientLimits{2000ms, 2000ms, 2000ms};
        obsApp = obs::NewApp(obsStore, "http://localhost:1", o);
        relay::WsOptions ho;
        ho.shutdownDelay = 60s;
        // A call of this hook becomes a test failure, where really exiting would take the whole
        // test run down with it.
        ho.exit = [](int) { ADD_FAILURE() << "the hub ended the process"; };
        ho.recentTips = recentTips;
        hub = relay::NewWebsocketApp(rig.w, obsApp, quorvel, ho);
        hub->Setup();
        httpfw::AppOptions ao;
        ao.printStartup = false;
        app = std::make_unique<httpfw::App>(ao);
        // The values fill the dependency struct by position, so their order matters. The version
        // is a made-up text that the status must give back unchanged.
        api::AddControlRoutes(app->Sub("/api/v1"), {"9.9.9", rig.w, quorvel, accountAddress, obsApp, hub, recentTips});
        api::WebsocketRoutes(*app, hub);
        // Serving starts only after both sets of routes are in place. The websocket clients need
        // the bound port, while plain requests go through the app's own Test call.
        served = std::make_unique<testsupport::ServedApp>(*app);
    }
    // A destructor body runs before any member is destroyed, so the worker and then the server are
    // stopped while the hub, the OBS object and the stores still exist.
    ~ControlRoutesTest() override {
        rig.Stop();
        served.reset();
    }

    // Sends one request through the app and returns the answer. If no answer comes, the test is
    // marked failed and an empty response is returned, so the caller's own checks still run
    // instead of reading a missing value.
    httpfw::Response Do(const std::string& method, const std::string& target, const std::string& body = "",
                        const std::string& type = "application/json") {
        httpfw::Request r;
        r.method = method;
        r.target = target;
        r.body = body;
        // A request without a body carries no Content-Type, as with the GET for the status.
        if (!body.empty()) r.headers.emplace_back("Content-Type", type);
        auto res = app->Test(r, 5000);
        EXPECT_TRUE(res) << (res ? "" : res.error().text);
        return res ? *res : httpfw::Response{};
    }
    std::string Status() {
        auto r = Do("GET", "/api/v1/status");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.Header("Content-Type").value_or(""), "application/json");
        return std::string(r.Body());
    }
    // Waits until the status holds `part`; the last status otherwise.
    std::string StatusWith(const std::string& part) {
        std::string s;
        // Each try fetches a fresh status and keeps it in `s`. The result of the wait is dropped
        // on purpose: after a timeout the caller's own check fails and prints the last status
        // seen.
        testsupport::WaitUntil([&] { return (s = Status()).find(part) != std::string::npos; }, 5s);
        return s;
    }
    // Opens a websocket and registers it: "wait-event" is counted under events and "client" under
    // other. It returns once the message is sent, not once the hub has handled it, so a test that
    // relies on the registration must wait for the count.
    std::unique_ptr<testsupport::WsTestClient> Client(const std::string& registration) {
        auto c = std::make_unique<testsupport::WsTestClient>(app->BoundPort(), "/ws/t");
        EXPECT_TRUE(c->Connected()) << c->LastError();
        EXPECT_TRUE(c->Send(R"({"type":")" + registration + R"("})"));
        return c;
    }
};

// Walks one app through its states in order, each step building on the files, login and
// connections left by the one before, so the steps cannot be reordered freely. After the steps
// that could leak one, the whole status text is searched for the three secrets.
TEST_F(ControlRoutesTest, StatusFollowsEachLinkAndNeverShowsASecret) {
    const std::string token = "events-secret-token";
    const std::string obsPassword = "obs-secret-password";
    const std::string accessToken = "account-secret-access";
    // The secrets are long, distinctive texts, so a match in the body cannot be a chance one.
    auto noSecret = [&](const std::string& body) {
        for (const std::string& secret : {token, obsPassword, accessToken})
            EXPECT_EQ(body.find(secret), std::string::npos) << body;
    };

    // First start: nothing set up.
    rig.Start();
    std::string s = StatusWith(R"("lastError":"open )");
    // `rfind(text, 0)` looks only at position 0, so a result of 0 means that the body starts with
    // the text. The file path after "open " is left out of the comparison.
    EXPECT_EQ(s.rfind(R"({"version":"9.9.9","events":{"state":"no-credentials","username":null,"lastError":"open )", 0),
              0u)
        << s;
    EXPECT_NE(s.find(R"("lastAnswerAt":null},"tipRules":{"loaded":false},"account":{"configured":true,)"
                     R"("loggedIn":false},"obs":{"configured":false,"connected":false,"overlay":"unknown",)"
                     R"("lastSetupError":null,"obsVersion":null},"clients":{"events":0,"other":0},"recentTips":[]})"),
              std::string::npos)
        << s;

    // Credentials in place and the API answering: polling, with the time of the answer.
    rig.api.SetHandler([&](const testsupport::RecordedRequest&) {
        // The batch holds no events, and its next link leads back to the fake server, so the
        // worker keeps polling it.
        return FakeReply::Json(eventstest::Batch("", rig.api.BaseUrl() + "/next"));
    });
    // The handler is set before the credentials are written, so the first request made with them
    // already gets a good answer.
    rig.WriteCreds(R"({"token":")" + token + R"(","username":"perf"})");
    // The pattern ends with an opening quote, so it matches a time but not the `null` shown before
    // the first answer.
    s = StatusWith(R"("lastAnswerAt":")");
    EXPECT_NE(s.find(R"("events":{"state":"polling","username":"perf","lastError":null,"lastAnswerAt":")"),
              std::string::npos)
        << s;
    auto doc = core::json::Document::Parse(s);
    ASSERT_TRUE(doc);
    EXPECT_TRUE(account::ParseRfc3339(doc->Root().Find("events").Find("lastAnswerAt").AsString())) << s;
    noSecret(s);

    // The API refuses the token: failing, with the worker's error text.
    rig.api.SetHandler([](const testsupport::RecordedRequest&) { return FakeReply::Json("{}", 401); });
    // The worker polls on its own, so the new state shows only after its next request. Hence the
    // wait instead of a single look.
    s = StatusWith(R"("state":"failing")");
    EXPECT_NE(s.find(R"("state":"failing","username":"perf","lastError":"bad response status: 401")"),
              std::string::npos)
        << s;
    noSecret(s);
    // A transport failure is named without the request's token.
    rig.api.SetHandler([](const testsupport::RecordedRequest&) {
        FakeReply r;
        // The server drops the connection without any answer, which gives a transport error
        // instead of an HTTP status.
        r.kind = FakeReply::Kind::CloseAtOnce;
        return r;
    });
    s = StatusWith("Empty reply from server");
    // The backslash belongs to the JSON: the error text quotes the request's URL, and that quote
    // is escaped in the body.
    EXPECT_NE(s.find(R"("state":"failing","username":"perf","lastError":"Get \")"), std::string::npos) << s;
    noSecret(s);

    // Tip rules, a login and OBS settings (OBS connected), two clients.
    dir.Write("tip-rules.json", kRules);
    account::TokenData login;
    login.AccessToken = accessToken;
    login.TokenType = "bearer";
    login.RefreshToken = accessToken + "-refresh";
    ASSERT_TRUE(quorvel->SetAuth(login));
    FakeObsServer::Options withPassword;
    withPassword.password = obsPassword;
    FakeObsServer fakeObs(withPassword);
    fakeObs.On("GetCurrentProgramScene", FakeObsServer::Reply::Ok(R"({"currentProgramSceneName":"Scene"})"));
    fakeObs.On("GetVersion", FakeObsServer::Reply::Ok(R"({"obsVersion":"30.2.3"})"));
    // The scene already lists the overlay's source, so the setup finds it and the status can say
    // "in-scene" without anything being created.
    const auto withOverlay =
        FakeObsServer::Reply::Ok(R"({"sceneItems":[{"sourceName":"tarvik-overlay","sourceUuid":"u-1",)"
                                 R"("sceneItemIndex":0,"sceneItemId":1,"sourceType":"x"}]})");
    fakeObs.On("GetSceneItemList", withOverlay);
    ASSERT_TRUE(obsApp->UpdateConfig({fakeObs.Url(), obsPassword}));
    // Both connections are held in locals to the end of the test, so the counts of 1 and 1 stay
    // true while they are being checked.
    auto overlay = Client("wait-event");
    auto page = Client("client");
    s = StatusWith(R"("clients":{"events":1,"other":1})");
    EXPECT_NE(s.find(R"("tipRules":{"loaded":true},"account":{"configured":true,"loggedIn":true},)"
                     R"("obs":{"configured":true,"connected":true,"overlay":"in-scene","lastSetupError":null,)"
                     R"("obsVersion":"30.2.3"},"clients":{"events":1,"other":1},"recentTips":[]})"),
              std::string::npos)
        << s;
    noSecret(s);

    // The setup cannot make the overlay: connected, the overlay missing, OBS's reason.
    fakeObs.On("GetSceneItemList", FakeObsServer::Reply::Ok(R"({"sceneItems":[]})"));
    fakeObs.On("CreateInput", FakeObsServer::Reply::Error(605, "Your specified input kind is not supported by OBS."));
    ASSERT_FALSE(obsApp->Start());
    // One look is enough here, because `Start` has already returned with its failure.
    s = Status();
    EXPECT_NE(s.find(R"("obs":{"configured":true,"connected":true,"overlay":"missing","lastSetupError":)"
                     R"("request CreateInput: InvalidInputKind (605): Your specified input kind is not supported by )"
                     R"(OBS.","obsVersion":"30.2.3"})"),
              std::string::npos)
        << s;
    // The wrong password: not connected, the reason without the password.
    ASSERT_FALSE(obsApp->UpdateConfig({fakeObs.Url(), "wrong-" + obsPassword}));
    s = Status();
    EXPECT_NE(s.find(R"("obs":{"configured":true,"connected":false,"overlay":"unknown",)"
                     R"("lastSetupError":"websocket: close 4009: Authentication failed.","obsVersion":null})"),
              std::string::npos)
        << s;
    noSecret(s);

    // OBS quits (a close frame) after a good connect: nothing of it is left.
    fakeObs.On("GetSceneItemList", withOverlay);
    // A good connect first clears the error of the failed one. Otherwise the `null` expected for
    // lastSetupError below could not be told from a leftover.
    ASSERT_TRUE(obsApp->UpdateConfig({fakeObs.Url(), obsPassword}));
    // The fake now answers GetVersion by closing, so the very call that asks for the version is
    // the one that loses the connection.
    fakeObs.On("GetVersion", FakeObsServer::Reply::Of(FakeObsServer::Reply::Kind::Close));
    EXPECT_FALSE(obsApp->GetObsInfo());
    s = StatusWith(R"("connected":false)");
    EXPECT_NE(s.find(R"("obs":{"configured":true,"connected":false,"overlay":"unknown","lastSetupError":null,)"
                     R"("obsVersion":null})"),
              std::string::npos)
        << s;
}

// Each body must be refused with 400 and leave both the file and the reload count untouched. Pairs
// are checked in order, amount before duration, and the first bad field is the one named.
TEST_F(ControlRoutesTest, PutTipRulesRefusesBadPairsNamingTheFirst) {
    dir.Write("tip-rules.json", kRules);
    struct Case {
        const char* name;
        std::string body;
        std::string type;
        std::string error;  // "" : any decoder text
    };
    // The error texts are written as they stand inside the JSON answer, so the quotes around 25
    // are already escaped. The number beyond 64 bits is 2^64 - 1, which does not fit a signed
    // 64-bit integer and must be refused with its digits intact, not wrapped to -1.
    const Case cases[] = {
        {"not JSON", "mode1Token=1", "text/plain", "Unprocessable Entity"},
        {"malformed", R"({"mode1Token":)", "application/json", ""},
        {"an array", "[1,2]", "application/json", "tip rules must be a JSON object"},
        {"empty object", "{}", "application/json", "mode1Token is missing"},
        {"a pair missing", "{" + Pairs() + "}", "application/json", ""},  // replaced below
        {"zero amount", "{" + Pairs("0") + "}", "application/json",
         "mode1Token must be a whole number of at least 1, not 0"},
        {"negative", "{" + Pairs("-5") + "}", "application/json",
         "mode1Token must be a whole number of at least 1, not -5"},
        {"a fraction", "{" + Pairs("2.5") + "}", "application/json",
         "mode1Token must be a whole number of at least 1, not 2.5"},
        {"a text", "{" + Pairs("\"25\"") + "}", "application/json",
         R"(mode1Token must be a whole number of at least 1, not \"25\")"},
        {"null", "{" + Pairs("null") + "}", "application/json", "mode1Token is missing"},
        {"beyond 64 bits", "{" + Pairs("18446744073709551615") + "}", "application/json",
         "mode1Token must be a whole number of at least 1, not 18446744073709551615"},
        {"zero reaction time", R"({"mode1Token":5,"mode1Duration":0})", "application/json",
         "mode1Duration must be a whole number of at least 1, not 0"},
        {"an id not a text", "{" + Pairs() + R"(,"productId":7})", "application/json", ""},
    };
    // Cases are copied, not referenced, because one of them gets its body and error replaced
    // inside the loop.
    for (Case c : cases) {
        SCOPED_TRACE(c.name);
        if (std::string(c.name) == "a pair missing") {
            // Modes 3 to 9 are missing too, but mode2Duration is the first gap after a full mode1
            // and a given mode2Token, so it alone is named.
            c.body = R"({"mode1Token":5,"mode1Duration":1,"mode2Token":6})";
            c.error = "mode2Duration is missing";
        }
        auto r = Do("PUT", "/api/v1/tip-rules", c.body, c.type);
        EXPECT_EQ(r.status, 400);
        if (!c.error.empty()) {
            EXPECT_EQ(r.Body(), R"({"error":")" + c.error + R"("})");
        } else {
            EXPECT_EQ(r.Body().rfind(R"({"error":")", 0), 0u) << r.Body();
        }
        // Checked after each case, so a body that was partly taken over would show under its own
        // case name.
        EXPECT_EQ(dir.Read("tip-rules.json"), kRules);
    }
    EXPECT_EQ(reloads, 0);
}

TEST_F(ControlRoutesTest, PutTipRulesSavesKeepsTheIdsAndPutsTheSetInForce) {
    dir.Write("tip-rules.json", kRules);
    // Loads the old set first, so that the later checks prove a replacement of rules already held
    // and not merely a first load.
    ASSERT_TRUE(quorvel->GetTipRules());  // the file's set is in force

    // The body has no identifiers, so they must come from the old set. The unknown field "extra"
    // is accepted but not saved.
    auto r = Do("PUT", "/api/v1/tip-rules", "{" + Pairs("3") + R"(,"extra":true})");
    ASSERT_EQ(r.status, 200) << r.Body();
    // The saved form has productId and platformId before the pairs and id and userId after them.
    // The answer and the file must both equal it exactly.
    const std::string saved = R"({"productId":"7","platformId":"11111",)" + Pairs("3") + R"(,"id":"r1","userId":"u1"})";
    EXPECT_EQ(r.Body(), saved);
    EXPECT_EQ(dir.Read("tip-rules.json"), saved);
    auto inForce = quorvel->GetTipRules();
    ASSERT_TRUE(inForce);
    EXPECT_EQ(inForce->Mode1Token, 3);
    EXPECT_EQ(reloads, 1);
    // The next tip is mapped by the new set.
    auto reaction = Do("POST", "/api/v1/test-reaction", R"({"amount":3})");
    EXPECT_EQ(reaction.Body(), R"({"level":"1","reactionTime":1,"amount":3,"message":"","sentTo":0})");

    // Identifiers given in the body win, empty ones included.
    r = Do("PUT", "/api/v1/tip-rules", "{" + Pairs() + R"(,"productId":"","platformId":"p","id":"x","userId":"y"})");
    ASSERT_EQ(r.status, 200) << r.Body();
    EXPECT_EQ(dir.Read("tip-rules.json"), R"({"productId":"","platformId":"p",)" + Pairs() + R"(,"id":"x","userId":"y"})");
}

TEST_F(ControlRoutesTest, PutTipRulesWithoutAnyFileAndAFailedSave) {
    // No file in force: the identifiers stay empty.
    auto r = Do("PUT", "/api/v1/tip-rules", "{" + Pairs() + "}");
    ASSERT_EQ(r.status, 200) << r.Body();
    EXPECT_EQ(r.Body(), R"({"productId":"","platformId":"",)" + Pairs() + R"(,"id":"","userId":""})");
    EXPECT_EQ(dir.Read("tip-rules.json"), r.Body());
    struct stat st {};
    ASSERT_EQ(::stat(dir.File("tip-rules.json").c_str(), &st), 0);
    // The mask keeps only the permission bits; 0600 lets the owner read and write and gives nobody
    // else access.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "a new settings file is private";

    // A store that cannot write: 500 with its text, the set in force unchanged.
    auto broken = storage::NewJsonStorage<account::TipsRules>(dir.File("missing-dir/tip-rules.json"));
    auto q = std::make_shared<account::QuorvelApp>(broken, nullptr, nullptr);
    // A second app is needed because the fixture's routes are tied to the working store. The
    // account address and the recent tips are null, as this request does not depend on them.
    httpfw::App a;
    api::AddControlRoutes(a.Sub("/api/v1"), {"1", rig.w, q, nullptr, obsApp, hub, nullptr});
    httpfw::Request req;
    req.method = "PUT";
    req.target = "/api/v1/tip-rules";
    req.body = "{" + Pairs() + "}";
    req.headers.emplace_back("Content-Type", "application/json");
    auto res = a.Test(req, 5000);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500);
    EXPECT_NE(res->Body().find("missing-dir"), std::string::npos) << res->Body();
    // Nothing was loaded before and nothing was written, so there is still no set to return. The
    // refused set must not have stayed in memory.
    EXPECT_FALSE(q->GetTipRules());
}

TEST_F(ControlRoutesTest, TestReactionGoesToEveryEventsClientLikeATip) {
    dir.Write("tip-rules.json", kRules);
    // With no overlay the answer says that nobody received it.
    auto none = Do("POST", "/api/v1/test-reaction", R"({"amount":10})");
    EXPECT_EQ(none.Body(), R"({"level":"1","reactionTime":5,"amount":10,"message":"","sentTo":0})");

    auto overlay1 = Client("wait-event");
    auto overlay2 = Client("wait-event");
    auto page = Client("client");
    // Without this wait the reaction could be sent before all three registrations are handled, and
    // sentTo could be less than 2.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return hub->RegisteredCount() == 3; }));

    auto r = Do("POST", "/api/v1/test-reaction", R"({"amount":25,"message":"<img src=x onerror=alert(1)>"})");
    ASSERT_EQ(r.status, 200) << r.Body();
    const std::string reaction =
        R"({"level":"2","reactionTime":10,"amount":25,"message":"\u003cimg src=x onerror=alert(1)\u003e")";
    EXPECT_EQ(r.Body(), reaction + R"(,"sentTo":2})");
    // Overlays get the same object without sentTo and with a newline at its end.
    EXPECT_EQ(overlay1->Read().value_or("<none>"), reaction + "}\n");
    EXPECT_EQ(overlay2->Read().value_or("<none>"), reaction + "}\n");
    // The 200 ms read has to time out. Both overlays have their message by now, so one meant for
    // this client would be due as well.
    EXPECT_FALSE(page->Read(200ms)) << "a \"client\" connection receives no reactions";
    EXPECT_EQ(rig.w->TipsAmount(), 0) << "a test reaction is not a tip";

    struct Case {
        const char* name;
        std::string body;
        int status;
        std::string answer;  // "" : any error body
    };
    const Case cases[] = {
        {"no rule for the amount", R"({"amount":26})", 400, R"({"error":"unknown tokens amount"})"},
        {"amount missing", R"({"message":"hi"})", 400, R"({"error":"amount is missing"})"},
        {"amount a text", R"({"amount":"25"})", 400, ""},
        {"not JSON", "amount=25", 400, ""},
    };
    // Every refusal leaves the overlays without a message, which is checked once after the loop.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto res = Do("POST", "/api/v1/test-reaction", c.body,
                      std::string(c.name) == "not JSON" ? "text/plain" : "application/json");
        EXPECT_EQ(res.status, c.status);
        if (!c.answer.empty()) {
            EXPECT_EQ(res.Body(), c.answer);
        } else {
            EXPECT_EQ(res.Body().rfind(R"({"error":")", 0), 0u) << res.Body();
        }
    }
    EXPECT_FALSE(overlay1->Read(200ms)) << "refused test reactions send nothing";
}

// A tip event of the Events API.
std::string TipEvent(const std::string& username, std::int64_t tokens) {
    return R"({"method":"tip","id":"t","object":{"broadcaster":"perf","tip":{"tokens":)" + std::to_string(tokens) +
           R"(,"isAnon":false,"message":"hi"},"user":{"username":")" + username + R"("}}})";
}

TEST_F(ControlRoutesTest, RecentTipsListTipsAndTestReactionsNewestFirst) {
    dir.Write("tip-rules.json", kRules);
    // Two tips from the Events API, one of an amount no rule has.
    std::atomic<int> polls{0};
    rig.api.SetHandler([&](const testsupport::RecordedRequest&) {
        const std::string next = rig.api.BaseUrl() + "/next";
        // Only the first poll brings the two tips. Later ones get an empty batch, or the same tips
        // would be recorded again and the count would pass 2.
        if (polls++ > 0) return FakeReply::Json(eventstest::Batch("", next));
        return FakeReply::Json(eventstest::Batch(TipEvent("fan", 25) + "," + TipEvent("other", 26), next));
    });
    rig.WriteCreds(R"({"token":"t","username":"perf"})");
    rig.Start();
    // Both tips are waited for, although 26 has no rule: a real tip is listed even when it maps to
    // no level. Waiting also fixes the order, since the test reaction must come after them.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return recentTips->List().size() == 2; }));
    // A test reaction that maps, and one that does not (it is not recorded).
    ASSERT_EQ(Do("POST", "/api/v1/test-reaction", R"({"amount":1000})").status, 200);
    // The refused amount 7 leaves no entry, so the list below has 3 and not 4.
    ASSERT_EQ(Do("POST", "/api/v1/test-reaction", R"({"amount":7})").status, 400);

    auto doc = core::json::Document::Parse(Status());
    ASSERT_TRUE(doc);
    core::json::Node list = doc->Root().Find("recentTips");
    ASSERT_EQ(list.Size(), 3u) << core::json::Encode(recentTips->List());
    std::vector<std::string> shown;
    for (std::size_t i = 0; i < list.Size(); ++i) {
        core::json::Node e = list.At(i);
        EXPECT_TRUE(e.Find("at").AsString().ends_with("Z")) << e.Text();
        EXPECT_TRUE(account::ParseRfc3339(e.Find("at").AsString())) << e.Text();
        std::string rest = e.Text();
        // The time differs from run to run, so it is checked on its own above and cut off here.
        // The rest of the entry is compared as a whole.
        shown.push_back(rest.substr(rest.find(R"("username")")));
    }
    // The username is null for a test reaction, and the level is null for a tip that no rule
    // matches.
    EXPECT_EQ(shown, (std::vector<std::string>{
                         R"("username":null,"tokens":1000,"level":9,"test":true})",
                         R"("username":"other","tokens":26,"level":null,"test":false})",
                         R"("username":"fan","tokens":25,"level":2,"test":false})",
                     }));
}

TEST(RecentTipsTest, KeepsTheNewestTwenty) {
    relay::RecentTips tips;
    // 23 entries are added and 20 kept, so amounts 1 to 3 drop out, 23 comes first and 4 last.
    for (std::int64_t i = 1; i <= 23; ++i) {
        relay::RecentTip e;
        e.Tokens = i;
        tips.Add(e);
    }
    auto list = tips.List();
    ASSERT_EQ(list.size(), 20u);
    EXPECT_EQ(list.front().Tokens, 23);
    EXPECT_EQ(list.back().Tokens, 4);
}

// No rule file was written, so the answer is 500 with the load error. An amount that loaded rules
// do not contain gets 400 instead.
TEST_F(ControlRoutesTest, TestReactionWithoutRulesAnswersTheLoadError) {
    auto r = Do("POST", "/api/v1/test-reaction", R"({"amount":25})");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.Body(), R"({"error":"open )" + dir.File("tip-rules.json") + R"(: no such file or directory"})");
}

}  // namespace
