/*
 * Exercises the routes that read, replace, delete and sync the events credentials, with one fake
 * server for the events API and another for the account service. A PUT first tries the given
 * credentials against the events API and saves them only if that succeeds. A sync takes them from
 * the account service, using the caller's Authorization header, and puts them through the same
 * test before saving. The checks therefore look at three things together: the answer, the requests
 * each fake received, and the credentials file afterwards.
 */
#include "api/CredentialRoutes.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "account/Client.h"
#include "events/CredsProvider.h"
#include "net/HttpClient.h"
#include "storage/JsonStorage.h"
#include "support/FakeHttpServer.h"
#include "support/TestSupport.h"

namespace {

using testsupport::FakeHttpServer;
using testsupport::FakeReply;

// The provider and the routes share one credentials file in a temporary directory, so a test can
// prepare the file directly and see what a request did to it.
struct CredentialRoutesTest : ::testing::Test {
    testsupport::TempDir dir;
    FakeHttpServer eventsApi;
    FakeHttpServer accountService;
    std::shared_ptr<events::CredsProvider> provider =
        events::NewTokenProvider(storage::NewJsonStorage<events::Creds>(dir.File("chatturbate.json")));
    httpfw::App app{Options()};

    // Static, so that the member initializer of `app` and the apps built inside a test can both
    // use it.
    static httpfw::AppOptions Options() {
        httpfw::AppOptions o;
        o.printStartup = false;
        return o;
    }

    CredentialRoutesTest() {
        account::ClientSettings s;
        s.baseUrl = accountService.BaseUrl();
        auto http = net::NewHttpClient();
        // Both outside addresses point at the fakes: the account client gets its base URL from the
        // settings and the facade gets the events API's as its last argument.
        auto facade = events::NewApp(provider, nullptr, account::NewClient(http, s), http, eventsApi.BaseUrl());
        api::AppRouter(app.Sub("/api/v1").Sub("/chaturbate"), facade);
        // By default the events API accepts any credentials. Tests that need a refusal replace
        // this handler.
        eventsApi.SetHandler([](const testsupport::RecordedRequest&) { return FakeReply::Json("{}"); });
    }

    // Headers passed by a caller replace the default, so the sync requests that give their own
    // carry no Content-Type.
    httpfw::Response Do(const std::string& method, const std::string& target, const std::string& body = "",
                        httpfw::Headers headers = {{"Content-Type", "application/json"}}) {
        httpfw::Request r;
        r.method = method;
        r.target = target;
        r.body = body;
        r.headers = std::move(headers);
        auto res = app.Test(r, 5000);
        EXPECT_TRUE(res) << (res ? "" : res.error().text);
        return res ? *res : httpfw::Response{};
    }
    std::string File() { return std::filesystem::exists(dir.File("chatturbate.json")) ? dir.Read("chatturbate.json") : "<none>"; }
};

constexpr const char* kToken = "/api/v1/chaturbate/token";
constexpr const char* kSync = "/api/v1/chaturbate/token/sync";

TEST_F(CredentialRoutesTest, GetAnswersTheCredentialsInHand) {
    auto r = Do("GET", kToken);
    EXPECT_EQ(r.status, 200);
    // Having no credentials file is not an error here: both fields come back as null with status
    // 200.
    EXPECT_EQ(r.Body(), R"({"token":null,"username":null})");
    EXPECT_EQ(r.Header("Content-Type").value_or(""), "application/json");

    // The file appears after the first GET, and the second must already show it. It has no
    // username, which stays null, and the angle brackets are escaped in the answer.
    dir.Write("chatturbate.json", R"({"token":"t<1>"})");
    r = Do("GET", kToken);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Body(), R"({"token":"t\u003c1\u003e","username":null})");
}

// Each case runs on its own fake API, directory and app, so request counts and saved files do not
// carry over from one case to the next.
TEST_F(CredentialRoutesTest, PutTestsThenSaves) {
    struct Case {
        const char* name;
        std::string body;
        std::string contentType;
        int eventsStatus;
        int wantStatus;
        std::string wantBody;
        std::size_t wantEventsRequests;
    };
    // A request count of 0 means that the body was refused before the events API was asked; 1
    // means that the credentials were tried. An empty expected body stands for any error text.
    const Case cases[] = {
        {"only a user name", R"({"username":"u"})", "application/json", 200, 400,
         R"({"error":"not enought creds parametrs"})", 0},
        {"plain text body", R"({"token":"t","username":"u"})", "text/plain", 200, 400, "", 0},
        {"malformed JSON", R"({"token":)", "application/json", 200, 400, "", 0},
        {"token not a text", R"({"token":5,"username":"u"})", "application/json", 200, 400, "", 0},
        {"rejected", R"({"token":"bad","username":"u"})", "application/json", 401, 400,
         R"({"error":"test credentional failed with status 401 Unauthorized"})", 1},
        {"accepted", R"({"username":"u s","token":"t/k","extra":1})", "application/json", 200, 200,
         R"({"token":"t/k","username":"u s"})", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // This local has the same name as the `api` namespace. `api::AppRouter` below still
        // compiles, because a name before `::` is looked up only among namespaces, types and
        // templates.
        FakeHttpServer api;
        api.SetHandler([&](const testsupport::RecordedRequest&) { return FakeReply::Json("{}", c.eventsStatus); });
        testsupport::TempDir d;
        auto p = events::NewTokenProvider(storage::NewJsonStorage<events::Creds>(d.File("chatturbate.json")));
        httpfw::App a{Options()};
        api::AppRouter(a.Sub("/api/v1").Sub("/chaturbate"),
                       events::NewApp(p, nullptr, nullptr, net::NewHttpClient(), api.BaseUrl()));
        httpfw::Request r;
        r.method = "PUT";
        r.target = kToken;
        r.body = c.body;
        r.headers = {{"Content-Type", c.contentType}};
        auto res = a.Test(r, 5000);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.wantStatus);
        if (!c.wantBody.empty()) {
            EXPECT_EQ(res->Body(), c.wantBody);
        } else {
            EXPECT_EQ(std::string(res->Body()).rfind("{\"error\":\"", 0), 0u) << res->Body();
        }
        EXPECT_EQ(api.RequestCount(), c.wantEventsRequests);
        bool saved = std::filesystem::exists(d.File("chatturbate.json"));
        // The file must exist exactly when the answer is 200, so a refused case that saved
        // anything fails here.
        EXPECT_EQ(saved, c.wantStatus == 200);
        if (c.wantEventsRequests == 1) {
            // Both cases that reach the API have a username starting with "u", so this prefix fits
            // either.
            EXPECT_EQ(api.Requests()[0].target.rfind("/events/u", 0), 0u);
        }
        if (saved) {
            // A save also leaves one entry for whoever takes updates from the provider.
            EXPECT_EQ(p->Updated()->Size(), 1u);
            // The blank in "u s" becomes %20 and the slash in "t/k" becomes %2F. Unescaped, the
            // slash would split the token into two path segments.
            EXPECT_EQ(api.Requests()[0].target, "/events/u%20s/t%2Fk/?timeout=0");
        }
    }
}

TEST_F(CredentialRoutesTest, RejectedPutLeavesTheStoredCredentials) {
    dir.Write("chatturbate.json", R"({"token":"old","username":"u"})");
    // The refusal has to come from the events API, since the body itself is complete and well
    // formed.
    eventsApi.SetHandler([](const testsupport::RecordedRequest&) { return FakeReply::Json("{}", 403); });
    auto r = Do("PUT", kToken, R"({"token":"new","username":"u"})");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.Body(), R"({"error":"test credentional failed with status 403 Forbidden"})");
    // The old token is still there, so the new one was not written ahead of its test.
    EXPECT_EQ(File(), R"({"token":"old","username":"u"})");
}

// The HTTP status is 200 whether or not the removal worked. The body tells them apart: "status" is
// false with a null error after a removal, and true with the error text after a failure.
TEST_F(CredentialRoutesTest, DeleteReportsTheRemovalInItsBody) {
    ASSERT_TRUE(provider->Save(events::Creds{"t", "u"}));
    auto r = Do("DELETE", kToken);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Body(), R"({"error":null,"status":false})");
    EXPECT_EQ(File(), "<none>");

    // The file is already gone, so this second removal fails and its error names the path.
    r = Do("DELETE", kToken);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Body(), R"({"error":"remove )" + dir.File("chatturbate.json") +
                            R"(: no such file or directory","status":true})");
}

TEST_F(CredentialRoutesTest, SyncChecksTheAuthorizationHeader) {
    struct Case {
        const char* name;
        httpfw::Headers headers;
        int wantStatus;
        std::string wantBody;
    };
    // The account service answers well but with an empty list, so a request that passes the header
    // check ends in 400 for the missing token, not in 401.
    accountService.SetHandler([](const testsupport::RecordedRequest&) {
        return FakeReply::Json(R"({"code":1000,"message":"ok","data":[]})");
    });
    // "Bearer  x" with two blanks passes the check, while a single word does not. With two headers
    // the first is used, so "One" is refused although "Bearer y" would have passed.
    const Case cases[] = {
        {"none", {}, 401, R"({"error":"no access token provided"})"},
        {"one word", {{"Authorization", "Bearer"}}, 401, R"({"error":"invalid access token provided"})"},
        {"two blanks in a row pass", {{"Authorization", "Bearer  x"}}, 400,
         R"({"error":"not found token for chatrubate in quorvel app"})"},
        {"first of two counts", {{"Authorization", "One"}, {"Authorization", "Bearer y"}}, 401,
         R"({"error":"invalid access token provided"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = Do("PATCH", kSync, "", c.headers);
        EXPECT_EQ(r.status, c.wantStatus);
        EXPECT_EQ(r.Body(), c.wantBody);
    }
    auto reqs = accountService.Requests();
    // Of the four cases only the one with two blanks got as far as the account service, and its
    // header was forwarded unchanged, both blanks included.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].path, "/system/streamer");
    EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer  x");
    EXPECT_EQ(eventsApi.RequestCount(), 0u);
}

TEST_F(CredentialRoutesTest, SyncUsesTheFirstEntryOfThisPlatform) {
    // The entry with platform 5 is skipped and the first one with 11111 is taken, giving "b" and
    // "tb". The later "c" has the same platform and must not replace it.
    accountService.SetHandler([](const testsupport::RecordedRequest&) {
        return FakeReply::Json(R"({"code":1000,"message":"ok","data":[)"
                               R"({"platformId":5,"platformUserName":"a","platformToken":"ta"},)"
                               R"({"platformId":11111,"platformUserName":"b","platformToken":"tb"},)"
                               R"({"platformId":11111,"platformUserName":"c","platformToken":"tc"}]})");
    });
    auto r = Do("PATCH", kSync, "", {{"Authorization", "Bearer acc"}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Body(), R"({"status":"ok"})");
    ASSERT_EQ(eventsApi.RequestCount(), 1u);
    // The credentials from the account service are tried at the events API before they are saved.
    EXPECT_EQ(eventsApi.Requests()[0].target, "/events/b/tb/?timeout=0");
    EXPECT_EQ(File(), R"({"token":"tb","username":"b"})");
}

TEST_F(CredentialRoutesTest, SyncFailuresAnswer400) {
    {
        SCOPED_TRACE("account service refuses");
        accountService.SetHandler([](const testsupport::RecordedRequest&) {
            return FakeReply::Json(R"({"code":4001,"message":"expired"})", 401);
        });
        auto r = Do("PATCH", kSync, "", {{"Authorization", "Bearer acc"}});
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(std::string(r.Body()).rfind("{\"error\":\"", 0), 0u) << r.Body();
    }
    {
        SCOPED_TRACE("empty texts still go to the test");
        // The entry matches the platform but has neither a name nor a token. Both count as empty
        // texts and are still sent to the test, where the 404 refuses them.
        accountService.SetHandler([](const testsupport::RecordedRequest&) {
            return FakeReply::Json(R"({"code":1000,"data":[{"platformId":11111}]})");
        });
        eventsApi.SetHandler([](const testsupport::RecordedRequest&) { return FakeReply::Json("{}", 404); });
        auto r = Do("PATCH", kSync, "", {{"Authorization", "Bearer acc"}});
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.Body(), R"({"error":"test credentional failed with status 404 Not Found"})");
        // The count covers both blocks, so it also shows that the refused account request above
        // never led to a credentials test.
        ASSERT_EQ(eventsApi.RequestCount(), 1u);
        // With both texts empty only the separators remain: "/events/", then "/" after the name
        // and "/" after the token.
        EXPECT_EQ(eventsApi.Requests()[0].target, "/events///?timeout=0");
        EXPECT_EQ(File(), "<none>");
    }
}

}  // namespace
