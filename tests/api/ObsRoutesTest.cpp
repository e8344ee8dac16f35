/*
 * Sends HTTP requests to the OBS routes inside the test process and checks status codes and exact
 * response bodies. A fixture wires a JSON settings file in a temporary folder to an OBS
 * application object and mounts the routes on a small HTTP app; each test goes through its Do
 * helper. Where an OBS is needed, a scripted FakeObsServer plays it, and its address must reach
 * the settings before the connect route can work. The remaining tests run with no OBS and pin the
 * error answers.
 */
#include "api/ObsRoutes.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "storage/JsonStorage.h"
#include "support/FakeObsServer.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using testsupport::FakeObsServer;
using Reply = FakeObsServer::Reply;

// GoogleTest builds a new fixture for each test, so each starts with an empty folder and no saved
// settings. The member order matters: store takes its file path from dir, so dir has to be
// constructed before it, and it is also destroyed after it.
struct ObsRoutesTest : ::testing::Test {
    testsupport::TempDir dir;
    std::shared_ptr<storage::JsonStorage<obs::ObsConfig>> store =
        storage::NewJsonStorage<obs::ObsConfig>(dir.File("obs-config.json"));
    std::shared_ptr<obs::ObsApp> obsApp;
    httpfw::App app{Options()};

    // Static, so the default initializer of app can call it while the fixture is still being
    // constructed.
    static httpfw::AppOptions Options() {
        httpfw::AppOptions o;
        o.printStartup = false;
        return o;
    }

    // The two nested Sub calls give the routes their full prefix, /api/v1/obs, which the targets
    // in the tests spell out.
    ObsRoutesTest() {
        obs::AppOptions o;
        o.limits = obs::ClientLimits{2000ms, 2000ms, 2000ms};
        obsApp = obs::NewApp(store, "http://localhost:18080", o);
        api::ObsRoutes(app.Sub("/api/v1").Sub("/obs"), obsApp);
    }

    // A Content-Type header is added only when there is a body. A request that gets no response
    // records a failure and yields a default Response, so the caller carries on and its own
    // expectations fail as well; an ASSERT cannot be used in a function that returns a value.
    httpfw::Response Do(const std::string& method, const std::string& target, const std::string& body = "",
                        const std::string& type = "application/json") {
        httpfw::Request r;
        r.method = method;
        r.target = target;
        r.body = body;
        if (!body.empty()) r.headers.emplace_back("Content-Type", type);
        auto res = app.Test(r, 5000);
        EXPECT_TRUE(res) << (res ? "" : res.error().text);
        return res ? *res : httpfw::Response{};
    }

    // An OBS whose scene already holds the overlay.
    static void Script(FakeObsServer& fake) {
        fake.On("GetCurrentProgramScene", Reply::Ok(R"({"currentProgramSceneName":"Scene"})"));
        // The two raw strings are joined into one JSON text by the compiler. The item carries the
        // overlay's source name, which is what makes it count as already present.
        fake.On("GetSceneItemList",
                Reply::Ok(R"({"sceneItems":[{"sourceName":"tarvik-overlay","sourceUuid":"u-1","sceneItemIndex":0,)"
                          R"("sceneItemId":1,"sourceType":"OBS_SOURCE_TYPE_INPUT"}]})"));
        // availableRequests is part of this reply but not of the obs-info answer, which passes on
        // the other three fields.
        fake.On("GetVersion", Reply::Ok(R"({"obsVersion":"29.0.2","platform":"debian","rpcVersion":1,"availableRequests":[]})"));
    }
};

// The URL is copied into the return value before the fake is destroyed, so the caller gets a
// well-formed address with no fake behind it any more.
std::string DeadUrl() {
    FakeObsServer gone;
    return gone.Url();
}

// A decodable config is kept even when the connection to it fails: the PUT answers 400, yet the
// following GET returns the new values.
TEST_F(ObsRoutesTest, SettingsRoundTrip) {
    auto none = Do("GET", "/api/v1/obs/config");
    EXPECT_EQ(none.status, 204);
    EXPECT_EQ(none.Body(), "");

    std::string url = DeadUrl();
    auto put = Do("PUT", "/api/v1/obs/config", R"({"url":")" + url + R"(","password":"pw<&>","extra":1})");
    EXPECT_EQ(put.status, 400);
    // rfind with position 0 can match only at the start, so this is a prefix test. The rest of the
    // dial error is left open.
    EXPECT_EQ(put.Body().rfind(R"({"error":"dial ws://)" + url, 0), 0u) << put.Body();
    EXPECT_EQ(put.Body().find("pw"), std::string::npos);

    auto got = Do("GET", "/api/v1/obs/config");
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.Body(), R"({"password":"pw\u003c\u0026\u003e","url":")" + url + R"("})");
    EXPECT_EQ(got.Header("Content-Type").value_or(""), "application/json");
}

// The request leaves out the password, and the answer shows it as an empty string. The PUT alone
// brings the connection up, and a later POST to connect succeeds while it is already up.
TEST_F(ObsRoutesTest, PutConfigConnectsAndEchoesTheRequest) {
    FakeObsServer fake;
    Script(fake);
    auto put = Do("PUT", "/api/v1/obs/config", R"({"url":")" + fake.Url() + R"("})");
    EXPECT_EQ(put.status, 200) << put.Body();
    EXPECT_EQ(put.Body(), R"({"password":"","url":")" + fake.Url() + R"("})");
    EXPECT_EQ(Do("GET", "/api/v1/obs/connection-status").Body(), R"({"status":true})");
    auto info = Do("GET", "/api/v1/obs/obs-info");
    EXPECT_EQ(info.status, 200);
    EXPECT_EQ(info.Body(), R"({"obsVersion":"29.0.2","platform":"debian","rpcVersion":1})");
    auto connect = Do("POST", "/api/v1/obs/connect");
    EXPECT_EQ(connect.status, 200);
    EXPECT_EQ(connect.Body(), R"({"status":"ok"})");
}

TEST_F(ObsRoutesTest, UndecodableConfigBodiesAreRefused) {
    struct Case {
        std::string body, type;
        std::string wantError;  // empty: any text
    };
    // The third body is well-formed JSON with a string url, so its refusal comes from the
    // text/plain type alone.
    const std::vector<Case> cases{
        {"{not json", "application/json", ""},
        {R"({"url":5})", "application/json", ""},
        {R"({"url":"x:1"})", "text/plain", "Unprocessable Entity"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.body + " as " + tc.type);
        auto r = Do("PUT", "/api/v1/obs/config", tc.body, tc.type);
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.Body().rfind(R"({"error":")", 0), 0u) << r.Body();
        if (!tc.wantError.empty()) {
            EXPECT_EQ(r.Body(), R"({"error":")" + tc.wantError + R"("})");
        }
        EXPECT_EQ(Do("GET", "/api/v1/obs/config").status, 204);  // nothing saved
    }
}

// The theme id is judged before the connection. Ids 1 and 007 name a theme and get as far as the
// 500 for the missing connection, while a bad id gives 400 although OBS is just as absent.
TEST_F(ObsRoutesTest, UnconnectedAnswers) {
    struct Case {
        std::string method, path;
        int status;
        std::string body;
    };
    // %2B is decoded to a plus sign, so that id is parsed as "+-3". The id of twenty nines is past
    // the largest 64-bit integer, 9223372036854775807, and is reported as out of range instead of
    // as bad syntax. -4 is a valid number that matches no theme.
    const std::vector<Case> cases{
        {"GET", "/api/v1/obs/connection-status", 200, R"({"status":false})"},
        {"GET", "/api/v1/obs/obs-info", 500, R"({"error":"client is not connected"})"},
        {"PUT", "/api/v1/obs/theme?id=1", 500, R"({"error":"OBS is not connected"})"},
        {"PUT", "/api/v1/obs/theme?id=007", 500, R"({"error":"OBS is not connected"})"},
        {"PUT", "/api/v1/obs/theme", 400, R"({"error":"parsing \"\": invalid syntax"})"},
        {"PUT", "/api/v1/obs/theme?id=abc", 400, R"({"error":"parsing \"abc\": invalid syntax"})"},
        {"PUT", "/api/v1/obs/theme?id=%2B-3", 400, R"({"error":"parsing \"+-3\": invalid syntax"})"},
        {"PUT", "/api/v1/obs/theme?id=99999999999999999999", 400,
         R"({"error":"parsing \"99999999999999999999\": value out of range"})"},
        {"PUT", "/api/v1/obs/theme?id=99", 400, R"({"error":"no theme with id 99"})"},
        {"PUT", "/api/v1/obs/theme?id=-4", 400, R"({"error":"no theme with id -4"})"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.method + " " + tc.path);
        auto r = Do(tc.method, tc.path);
        EXPECT_EQ(r.status, tc.status);
        EXPECT_EQ(r.Body(), tc.body);
    }
    // Nothing was saved in this test, so connecting fails on the settings file that does not
    // exist.
    auto connect = Do("POST", "/api/v1/obs/connect");
    EXPECT_EQ(connect.status, 500);
    EXPECT_NE(connect.Body().find("no such file or directory"), std::string::npos) << connect.Body();
}

TEST_F(ObsRoutesTest, ThemeByIdReachesOBS) {
    FakeObsServer fake;
    Script(fake);
    // Saving through the store skips the PUT route, which would connect by itself; the POST below
    // then has to read the address from the stored settings.
    ASSERT_TRUE(store->Save({fake.Url(), ""}));
    ASSERT_EQ(Do("POST", "/api/v1/obs/connect").status, 200);
    auto r = Do("PUT", "/api/v1/obs/theme?id=007");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Body(), R"({"status":"ok"})");
    // The theme change has to be the last thing sent to OBS. Id 007 is read as the number 7 and
    // selects the folder style07.
    auto last = fake.Requests().back();
    EXPECT_EQ(last.type, "SetInputSettings");
    EXPECT_NE(last.data.find("/client/anim/style07/"), std::string::npos) << last.data;
}

TEST_F(ObsRoutesTest, ThemeListIsTheWholeTable) {
    auto r = Do("GET", "/api/v1/obs/themes");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Body(), core::json::Encode(obs::AvailableThemes()));
    // The comparison above uses the same encoder on both sides, so this literal tail is what fixes
    // the key order and the number format. It also shows that the list does not end with the
    // highest id.
    EXPECT_TRUE(r.Body().ends_with(R"({"path":"/client/anim/style02/","width":2240,"height":900,"title":"Theme 2","id":2}])"))
        << r.Body();
}

TEST_F(ObsRoutesTest, InstallStatusAndOpen) {
    testsupport::ScopedCwd cwd(dir.Path());
    EXPECT_EQ(Do("GET", "/api/v1/obs/open/install-status").Body(), R"({"status":false})");
    // An empty file is enough: the status depends on its presence in the working directory, and
    // the second request sees it without a restart.
    dir.Write("obs-path-conf.json", "");
    EXPECT_EQ(Do("GET", "/api/v1/obs/open/install-status").Body(), R"({"status":true})");

#ifndef __APPLE__
    // The value is copied into a string because setenv may invalidate the pointer that getenv
    // returned. PATH belongs to the whole process, so it is put back right after the request,
    // before the checks.
    std::string old = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", dir.Path().c_str(), 1);  // no "obs" there
    auto r = Do("POST", "/api/v1/obs/open");
    ::setenv("PATH", old.c_str(), 1);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.Body().rfind(R"({"error":)", 0), 0u) << r.Body();
#endif
}

}  // namespace
