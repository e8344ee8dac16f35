// The account service's address set from the control app: checks, the saved
// file, the deployment setting that wins, and the address in force at once.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "account/ServiceAddress.h"
#include "api/AccountRoutes.h"
#include "api/ControlRoutes.h"
#include "events/WorkerRig.h"
#include "storage/JsonStorage.h"
#include "support/FakeHttpServer.h"
#include "support/TestSupport.h"

namespace {

using testsupport::FakeReply;

const std::string kLogin = R"({"email":"a@example.com","password":"123456"})";

struct AccountServiceRoutesTest : ::testing::Test {
    testsupport::TempDir dir;
    eventstest::WorkerRig rig{eventstest::FastOptions(), nullptr};
    testsupport::FakeHttpServer service;
    std::shared_ptr<account::Client> client;
    std::shared_ptr<account::QuorvelApp> quorvel;
    std::shared_ptr<account::ServiceAddress> address;
    std::shared_ptr<obs::ObsApp> obsApp =
        obs::NewApp(storage::NewJsonStorage<obs::ObsConfig>(dir.File("obs-config.json")), "http://localhost:1");
    std::shared_ptr<relay::WsApp> hub;
    std::unique_ptr<httpfw::App> app;

    // The server's account side as the composition root builds it, with the
    // deployment setting's value `fromSetting`.
    void Build(std::optional<std::string> fromSetting = std::nullopt) {
        account::ClientSettings s;
        s.baseUrl = fromSetting;
        s.resolveHost = [](const std::string& host) { return host == "example.com"; };
        client = account::NewClient(net::NewHttpClient(), s);
        quorvel = std::make_shared<account::QuorvelApp>(
            storage::NewJsonStorage<account::TipsRules>(dir.File("tip-rules.json")), nullptr, client);
        address = account::NewServiceAddress(
            fromSetting, storage::NewJsonStorage<account::ServiceConfig>(dir.File("quorvel-config.json")), client);
        address->Load();
        httpfw::AppOptions opts;
        opts.printStartup = false;
        app = std::make_unique<httpfw::App>(opts);
        api::AddQuorvelRoutes(app->Sub("/api/v1/quorvel"), quorvel, client);
        relay::WsOptions ho;
        ho.exit = [](int) {};
        hub = relay::NewWebsocketApp(rig.w, obsApp, quorvel, ho);
        api::AddControlRoutes(app->Sub("/api/v1"), {"1", rig.w, quorvel, address, obsApp, hub, nullptr});
    }

    httpfw::Response Do(const std::string& method, const std::string& target, const std::string& body = "") {
        httpfw::Request r;
        r.method = method;
        r.target = target;
        r.body = body;
        if (!body.empty()) r.headers.emplace_back("Content-Type", "application/json");
        auto res = app->Test(r, 10000);
        EXPECT_TRUE(res) << (res ? "" : res.error().text);
        return res ? *res : httpfw::Response{};
    }
    std::string Put(const std::string& body, int wantStatus = 200) {
        auto r = Do("PUT", "/api/v1/account-service", body);
        EXPECT_EQ(r.status, wantStatus) << body;
        return std::string(r.Body());
    }
    std::string Get() { return std::string(Do("GET", "/api/v1/account-service").Body()); }
};

TEST_F(AccountServiceRoutesTest, AddressesAreCheckedAndKeptAsTheCallsNeedThem) {
    Build();
    EXPECT_EQ(Get(), R"({"url":null,"source":"none"})");
    struct Case {
        std::string url;   // the JSON value sent
        int status;
        std::string want;  // the saved address, or the error text
    };
    const Case cases[] = {
        {R"("https://api.example.com")", 200, "https://api.example.com"},
        {R"(" http://127.0.0.1:8080/base/ ")", 200, "http://127.0.0.1:8080/base"},
        {R"("HTTPS://[::1]:443")", 200, "HTTPS://[::1]:443"},
        {R"("api.example.com")", 400, "the address must start with http:// or https://"},
        {R"("ftp://api.example.com")", 400, "the address must start with http:// or https://"},
        {R"("https://")", 400, "the address has no host"},
        {R"("https:///path")", 400, "the address has no host"},
        {R"("https://user:secret@api.example.com")", 400, "the address must not contain a user name or password"},
        {R"("https://api.example.com:99999")", 400, "the address has an invalid port"},
        {R"("https://api.example.com:0")", 400, "the address has an invalid port"},
        {R"("https://api.example.com?x=1")", 400, "the address must not contain a query (?) or a fragment (#)"},
        {R"("https://api example.com")", 400, "the address is not a valid URL"},
        {"42", 400, "url must be a text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const std::string body = Put(R"({"url":)" + c.url + "}", c.status);
        if (c.status == 200) {
            EXPECT_EQ(body, R"({"url":")" + c.want + R"(","source":"settings"})");
            EXPECT_EQ(dir.Read("quorvel-config.json"), R"({"apiUrl":")" + c.want + R"("})");
            EXPECT_EQ(client->BaseUrl().value_or("<none>"), c.want);
        } else {
            EXPECT_EQ(body, R"({"error":")" + c.want + R"("})");
        }
    }
    // Refusals changed nothing: the last good address is still in force.
    EXPECT_EQ(Get(), R"({"url":"HTTPS://[::1]:443","source":"settings"})");
    EXPECT_EQ(Put("{}", 400), R"({"error":"url is missing"})");
    EXPECT_EQ(Put("[]", 400), R"({"error":"the body must be a JSON object"})");

    struct stat st {};
    ASSERT_EQ(::stat(dir.File("quorvel-config.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // "" and null clear it, the file included; clearing twice is fine.
    for (const char* clear : {R"({"url":""})", R"({"url":null})"}) {
        SCOPED_TRACE(clear);
        EXPECT_EQ(Put(clear), R"({"url":null,"source":"none"})");
        EXPECT_FALSE(std::filesystem::exists(dir.File("quorvel-config.json")));
        EXPECT_FALSE(client->BaseUrl());
    }
}

TEST_F(AccountServiceRoutesTest, SavedAddressIsInForceAtOnceAndAfterARestart) {
    Build();
    auto status = [&] { return std::string(Do("GET", "/api/v1/status").Body()); };
    EXPECT_NE(status().find(R"("account":{"configured":false,)"), std::string::npos);
    auto login = Do("POST", "/api/v1/quorvel/login", kLogin);
    EXPECT_EQ(login.status, 500);
    EXPECT_EQ(login.Body(), R"({"error":"Internal server error"})");

    Put(R"({"url":")" + service.BaseUrl() + R"("})");
    EXPECT_NE(status().find(R"("account":{"configured":true,)"), std::string::npos);
    service.Enqueue(FakeReply::Json(R"({"code":1000,"data":{"access_token":"A1","token_type":"bearer"}})"));
    login = Do("POST", "/api/v1/quorvel/login", kLogin);
    EXPECT_EQ(login.status, 200) << login.Body();
    ASSERT_EQ(service.RequestCount(), 1u);
    EXPECT_EQ(service.Requests().back().target, "/auth/login/json");

    // The next start reads the file.
    Build();
    EXPECT_EQ(Get(), R"({"url":")" + service.BaseUrl() + R"(","source":"settings"})");
    EXPECT_EQ(client->BaseUrl().value_or("<none>"), service.BaseUrl());

    // A file the server cannot use is logged and left aside.
    for (const char* bad : {R"({"apiUrl":"no-scheme"})", "{not json"}) {
        SCOPED_TRACE(bad);
        dir.Write("quorvel-config.json", bad);
        testsupport::LogCapture log;
        Build();
        EXPECT_EQ(Get(), R"({"url":null,"source":"none"})");
        ASSERT_EQ(log.Messages().size(), 1u) << log.All();
        EXPECT_EQ(log.Messages()[0].rfind("the saved account service address is not used: ", 0), 0u);
    }
}

TEST_F(AccountServiceRoutesTest, TheDeploymentSettingWins) {
    dir.Write("quorvel-config.json", R"({"apiUrl":"https://saved.example.com"})");
    Build(service.BaseUrl());
    const std::string fixed = R"({"url":")" + service.BaseUrl() + R"(","source":"environment"})";
    EXPECT_EQ(Get(), fixed);
    EXPECT_EQ(client->BaseUrl().value_or("<none>"), service.BaseUrl());
    for (const char* body : {R"({"url":"https://other.example.com"})", R"({"url":""})", R"({"url":"bad"})"}) {
        SCOPED_TRACE(body);
        EXPECT_EQ(Put(body, 409), R"({"error":"the account service address is set by BRIMLET_QUORVEL_API_URL"})");
    }
    EXPECT_EQ(Get(), fixed);
    EXPECT_EQ(dir.Read("quorvel-config.json"), R"({"apiUrl":"https://saved.example.com"})");
}

}  // namespace
