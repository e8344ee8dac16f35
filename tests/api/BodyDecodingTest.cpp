// The four routes that read a request body decode it by its content type
// alike: every media type that ends in "json" is JSON.
#include <gtest/gtest.h>

#include "account/Client.h"
#include "account/QuorvelApp.h"
#include "api/AccountRoutes.h"
#include "api/CredentialRoutes.h"
#include "api/ObsRoutes.h"
#include "events/App.h"
#include "events/CredsProvider.h"
#include "net/HttpClient.h"
#include "obs/ObsApp.h"
#include "storage/JsonStorage.h"
#include "support/TestSupport.h"

namespace {

struct BodyDecoding : ::testing::Test {
    testsupport::TempDir dir;
    httpfw::App app{Options()};

    static httpfw::AppOptions Options() {
        httpfw::AppOptions o;
        o.printStartup = false;
        return o;
    }

    // No peer is reached: every body below fails in decoding or right after.
    BodyDecoding() {
        auto http = net::NewHttpClient();
        auto client = account::NewClient(http, account::ClientSettings{});
        auto provider = events::NewTokenProvider(storage::NewJsonStorage<events::Creds>(dir.File("chatturbate.json")));
        api::AppRouter(app.Sub("/api/v1").Sub("/chaturbate"),
                       events::NewApp(provider, nullptr, client, http, "http://127.0.0.1:1"));
        auto obsApp = obs::NewApp(storage::NewJsonStorage<obs::ObsConfig>(dir.File("obs-config.json")),
                                  "http://localhost:18080");
        api::ObsRoutes(app.Sub("/api/v1").Sub("/obs"), obsApp);
        auto quorvel = std::make_shared<account::QuorvelApp>(
            storage::NewJsonStorage<account::TipsRules>(dir.File("tip-rules.json")), [] { return core::Ok(); },
            client);
        api::AddQuorvelRoutes(app.Sub("/api/v1").Sub("/quorvel"), quorvel, client);
    }

    httpfw::Response Do(const std::string& method, const std::string& target, const std::string& body,
                        const std::string& type) {
        httpfw::Request r;
        r.method = method;
        r.target = target;
        r.body = body;
        r.headers.emplace_back("Content-Type", type);
        auto res = app.Test(r, 5000);
        EXPECT_TRUE(res) << (res ? "" : res.error().text);
        return res ? *res : httpfw::Response{};
    }
};

TEST_F(BodyDecoding, EveryJsonMediaTypeOnEveryRoute) {
    struct Route {
        const char* method;
        const char* path;
        const char* field;  // a text member, sent as a number so that decoding fails with its own text
    };
    const Route routes[] = {
        {"PUT", "/api/v1/chaturbate/token", "token"},
        {"PUT", "/api/v1/obs/config", "url"},
        {"POST", "/api/v1/quorvel/login", "email"},
        {"POST", "/api/v1/quorvel/token/refresh", "refresh_token"},
    };
    struct Type {
        const char* contentType;
        bool json;
    };
    const Type types[] = {
        {"application/json", true},
        {"text/json", true},
        {"application/x-json", true},
        {"application/json; charset=utf-8", true},
        {"Text/JSON ; charset=UTF-8", true},
        {"application/vnd.api+json", true},
        {"text/plain", false},
        {"application/jsonp", false},
        {"application/json-seq", false},
        {"", false},
    };
    for (const auto& r : routes) {
        for (const auto& t : types) {
            SCOPED_TRACE(std::string(r.path) + " as \"" + t.contentType + "\"");
            auto res = Do(r.method, r.path, std::string("{\"") + r.field + "\":5}", t.contentType);
            EXPECT_EQ(res.status, 400);
            if (t.json) {
                EXPECT_EQ(res.Body(), std::string(R"({"error":"json: cannot unmarshal number into field \")") +
                                          r.field + R"(\" of type string"})");
            } else {
                EXPECT_EQ(res.Body(), R"({"error":"Unprocessable Entity"})");
            }
        }
    }
}

// Bodies are read by the same rules as the peers' answers.
TEST_F(BodyDecoding, LoneSurrogatesAndDeepUnknownMembersDecode) {
    std::string deep = std::string(3000, '[') + std::string(3000, ']');
    auto res = Do("POST", "/api/v1/quorvel/register",
                  R"({"email":"ann\ud83d@example.com","password":"12345","extra":)" + deep + "}", "application/json");
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.Body(),
              R"({"error":"password can't be less than 6 characters long or longer than 18 characters"})");
}

}  // namespace
