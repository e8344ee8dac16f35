#include "api/AccountRoutes.h"

#include <gtest/gtest.h>

#include "storage/JsonStorage.h"
#include "support/FakeHttpServer.h"
#include "support/TestSupport.h"

namespace {

using testsupport::FakeReply;

const std::string kPwdMsg = "password can't be less than 6 characters long or longer than 18 characters";

class AccountRoutesTest : public ::testing::Test {
protected:
    AccountRoutesTest() {
        account::ClientSettings s;
        s.baseUrl = server.BaseUrl();
        s.resolveHost = [](const std::string& host) { return host == "example.com"; };
        client = account::NewClient(net::NewHttpClient(), s);
        quorvel = std::make_shared<account::QuorvelApp>(
            storage::NewJsonStorage<account::TipsRules>(dir.File("tip-rules.json")),
            [] { return core::Status{}; }, client);
        httpfw::AppOptions opts;
        opts.printStartup = false;
        app = std::make_unique<httpfw::App>(opts);
        api::AddQuorvelRoutes(app->Sub("/api/v1").Sub("/quorvel"), quorvel, client);
    }

    httpfw::Response Call(const std::string& method, const std::string& path, const std::string& body = "",
                          httpfw::Headers headers = {}) {
        httpfw::Request r;
        r.method = method;
        r.target = "/api/v1/quorvel" + path;
        r.body = body;
        r.headers = std::move(headers);
        auto res = app->Test(std::move(r), 10000);
        EXPECT_TRUE(res) << res.error().text;
        return res ? *res : httpfw::Response{};
    }

    testsupport::TempDir dir;
    testsupport::FakeHttpServer server;
    std::shared_ptr<account::Client> client;
    std::shared_ptr<account::QuorvelApp> quorvel;
    std::unique_ptr<httpfw::App> app;
};

const httpfw::Headers kJson = {{"Content-Type", "application/json"}};
httpfw::Headers JsonWithAuth(const std::string& auth) {
    return {{"Content-Type", "application/json"}, {"Authorization", auth}};
}
const std::string kOk = R"({"code":1000,"message":""})";
const std::string kRule =
    R"({"productId":"9","platformId":"11111","mode1Token":10,"mode1Duration":3,"id":"r","userId":"u"})";

TEST_F(AccountRoutesTest, StatusCodesAndBodies) {
    struct Case {
        const char* name;
        std::string method, path, body;
        httpfw::Headers headers;
        std::vector<std::string> replies;  // scripted service answers
        int wantStatus;
        std::string wantBody;
        std::size_t wantSent;
    };
    const std::vector<Case> cases = {
        {"register with a short password", "POST", "/register", R"({"email":"a@example.com","password":"12345"})",
         kJson, {}, 400, R"({"error":")" + kPwdMsg + "\"}", 0},
        {"register accepted", "POST", "/register", R"({"email":"a@example.com","password":"123456"})", kJson, {kOk},
         200, "OK", 1},
        {"register as a form", "POST", "/register", "email=a%40example.com&password=123456",
         {{"Content-Type", "application/x-www-form-urlencoded"}}, {kOk}, 200, "OK", 1},
        {"register with a bad e-mail", "POST", "/register", R"({"email":"a@nowhere.org","password":"123456"})",
         kJson, {}, 400, R"({"error":"incorrect email ('a@nowhere.org') received"})", 0},
        {"register with an undecodable body", "POST", "/register", "{not json", kJson, {}, 400, "", 0},
        {"register with an unknown content type", "POST", "/register", "x", {{"Content-Type", "text/plain"}}, {},
         400, R"({"error":"Unprocessable Entity"})", 0},
        {"login refused", "POST", "/login", R"({"email":"a@example.com","password":"123456"})", kJson,
         {R"({"code":1403,"message":"wrong \u003cpassword\u003e"})"}, 424,
         R"x({"error":"failed login with error (code: 1403, message: wrong \u003cpassword\u003e)"})x", 1},
        {"reset accepted", "POST", "/reset-password", R"({"email":"a@example.com","password":"123456"})", kJson,
         {kOk}, 200, "OK", 1},
        {"reset refused", "POST", "/reset-password", R"({"email":"a@example.com","password":"123456"})", kJson,
         {R"({"code":2,"message":"no"})"}, 424,
         R"x({"error":"failed reset password with error (code: 2, message: no)"})x", 1},
        {"service unreadable", "POST", "/reset-password", R"({"email":"a@example.com","password":"123456"})", kJson,
         {"<html>"}, 500, R"({"error":"Internal server error"})", 1},
        {"refresh: body comes before authorization", "POST", "/token/refresh", "{bad", kJson, {}, 400, "", 0},
        {"refresh without authorization", "POST", "/token/refresh", R"({"refresh_token":"r"})", kJson, {}, 401,
         R"({"error":"No Access Token Provided"})", 0},
        {"refresh with a one-word authorization", "POST", "/token/refresh", R"({"refresh_token":"r"})",
         JsonWithAuth("token"), {}, 401, R"({"error":"Invalid Access Token Provided"})", 0},
        {"store rules without authorization", "POST", "/tip-rules", "", {}, {}, 401,
         R"({"error":"no access token provided"})", 0},
        {"store rules with a one-word authorization", "POST", "/tip-rules", "", {{"authorization", "token"}}, {},
         401, R"({"error":"invalid access token provided"})", 0},
        {"store rules", "POST", "/tip-rules", "", {{"Authorization", "Bearer t"}},
         {R"({"code":1000,"data":[]})", R"({"code":1000,"data":[)" + kRule + "]}"}, 200, "OK", 2},
        {"store rules refused", "POST", "/tip-rules", "", {{"Authorization", "Bearer t"}},
         {R"({"code":1000,"data":[]})", R"({"code":1000,"data":[]})"}, 404, R"({"error":"no tip rules found"})", 2},
        {"platforms with a trailing-space authorization", "GET", "/platforms", "", {{"Authorization", "Bearer "}},
         {R"({"code":1000,"data":[{"url":"u","icon":"i","title":"t","id":"1"}]})"}, 200,
         R"([{"url":"u","icon":"i","title":"t","id":"1"}])", 1},
        {"platforms refused", "GET", "/platforms", "", {{"Authorization", "Bearer x"}},
         {R"({"code":9,"message":"m"})"}, 424, R"x({"error":"failed get platforms with error (code: 9, message: m)"})x",
         1},
        {"platforms without authorization", "GET", "/platforms", "", {}, {}, 401,
         R"({"error":"no access token provided"})", 0},
        {"product with a bad id", "GET", "/product?productId=7x", "", {{"Authorization", "Bearer x"}}, {}, 400,
         R"({"error":"invalid productId provided"})", 0},
        {"product without an id", "GET", "/product", "", {{"Authorization", "Bearer x"}}, {}, 400,
         R"({"error":"invalid productId provided"})", 0},
        {"product not listed", "GET", "/product?productId=8", "", {{"Authorization", "Bearer x"}},
         {R"({"code":1000,"data":[{"productId":7}]})"}, 404, R"({"error":"products with specified id not found"})",
         1},
        {"product found", "GET", "/product?productId=%2B7", "", {{"Authorization", "Bearer x"}},
         {R"({"code":1000,"data":[{"productId":6},{"productId":7,"name":"seven"}]})"}, 200,
         R"({"productId":7,"name":"seven","iconUrl":"","description":"","motor1":0,"motor2":0,"model1Count":0,"model2Count":0,"inUse":false})",
         1},
        {"product list refused", "GET", "/product?productId=7", "", {{"Authorization", "Bearer x"}},
         {R"({"code":4,"message":"gone"})"}, 424,
         R"x({"error":"failed get products list with error (code: 4, message: gone)"})x", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& r : c.replies) server.Enqueue(FakeReply::Json(r));
        auto before = server.RequestCount();
        auto res = Call(c.method, c.path, c.body, c.headers);
        EXPECT_EQ(res.status, c.wantStatus);
        if (c.wantBody.empty()) {
            // The decoder's own text, in the one-member error body.
            EXPECT_EQ(res.Body().rfind(R"({"error":")", 0), 0u) << res.Body();
            EXPECT_GT(res.Body().size(), std::string(R"({"error":""})").size());
        } else {
            EXPECT_EQ(res.Body(), c.wantBody);
        }
        bool json = c.wantBody != "OK";
        EXPECT_EQ(std::string(res.Header("Content-Type").value_or("")).find(json ? "application/json" : "text/plain"),
                  0u);
        EXPECT_EQ(server.RequestCount(), before + c.wantSent);
    }
}

TEST_F(AccountRoutesTest, LoginAndRefreshAnswerTheRecordAndRememberIt) {
    server.Enqueue(FakeReply::Json(
        R"({"code":1000,"data":{"access_token":"A1","token_type":"bearer","refresh_token":"R1","expires_in":3600}})"));
    auto res = Call("POST", "/login", R"({"email":"Ann <a@example.com>","password":"123456"})", kJson);
    ASSERT_EQ(res.status, 200);
    auto tok = core::json::Decode<account::TokenData>(res.Body());
    ASSERT_TRUE(tok);
    EXPECT_EQ(tok->AccessToken, "A1");
    ASSERT_TRUE(tok->CreationTime);
    EXPECT_NE(res.Body().find("\"created_at\":\""), std::string::npos);
    EXPECT_EQ(quorvel->GetAuthHeader().value_or(""), "Bearer A1");

    server.Enqueue(FakeReply::Json(
        R"({"code":1000,"data":{"access_token":"A2","token_type":"mac","refresh_token":"R2","expires_in":60}})"));
    res = Call("POST", "/token/refresh", R"({"refresh_token":"R1"})", JsonWithAuth("bearer  A1 x"));
    ASSERT_EQ(res.status, 200);
    auto sent = server.Requests().back();
    EXPECT_EQ(sent.Header("Authorization"), "bearer  A1 x");
    EXPECT_EQ(sent.body, "grant_type=refresh_token&refresh_token=R1");
    EXPECT_EQ(quorvel->GetAuthHeader().value_or(""), "Mac A2");
}

TEST_F(AccountRoutesTest, SuccessfulPlatformsCallBecomesTheBackgroundFallback) {
    server.Enqueue(FakeReply::Json(R"({"code":1000,"data":[]})"));
    auto res = Call("GET", "/platforms", "", {{"Authorization", "Bearer from-browser"}});
    ASSERT_EQ(res.status, 200);
    EXPECT_EQ(res.Body(), "[]");
    EXPECT_EQ(quorvel->GetAuthHeader().value_or(""), "Bearer from-browser");

    server.Enqueue(FakeReply::Json(R"({"code":5,"data":[]})"));
    EXPECT_EQ(Call("GET", "/platforms", "", {{"Authorization", "Bearer refused"}}).status, 424);
    EXPECT_EQ(quorvel->GetAuthHeader().value_or(""), "Bearer from-browser");
}

TEST_F(AccountRoutesTest, ReadingTipRulesNeedsAuthorizationOnlyForTheDevice) {
    // No rule set anywhere: 500 with the file error, even with a device asked for and no authorization.
    auto res = Call("GET", "/tip-rules?device=1");
    EXPECT_EQ(res.status, 500);
    EXPECT_NE(res.Body().find("no such file or directory"), std::string::npos) << res.Body();

    dir.Write("tip-rules.json", kRule);
    auto rulesJson = core::json::Encode(core::json::Decode<account::TipsRules>(kRule).value());
    res = Call("GET", "/tip-rules");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.Body(), rulesJson);
    res = Call("GET", "/tip-rules?device=");
    EXPECT_EQ(res.Body(), rulesJson);

    res = Call("GET", "/tip-rules?device=yes");
    EXPECT_EQ(res.status, 401);
    EXPECT_EQ(res.Body(), R"({"error":"no access token provided"})");

    server.Enqueue(FakeReply::Json(R"({"code":1000,"data":[{"productId":9,"name":"nine","inUse":true}]})"));
    res = Call("GET", "/tip-rules?device=yes", "", {{"Authorization", "Bearer t"}});
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.Body(),
              R"({"device":{"productId":9,"name":"nine","iconUrl":"","description":"","motor1":0,"motor2":0,"model1Count":0,"model2Count":0,"inUse":true},"rules":)" +
                  rulesJson + "}");
}

TEST_F(AccountRoutesTest, ProductInfoFailureIsA500WithItsOwnText) {
    dir.Write("tip-rules.json", R"({"productId":"nine"})");
    server.Enqueue(FakeReply::Json(R"({"code":1000,"data":[{"productId":9}]})"));
    auto res = Call("GET", "/tip-rules?device=1", "", {{"Authorization", "Bearer t"}});
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(res.Body(), R"({"error":"productId \"nine\" in the tip rules is not a decimal integer"})");
}

}  // namespace
