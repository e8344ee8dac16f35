/*
 * Assembles the whole server with app::NewHTTPServer over a temporary assets folder and checks
 * what it answers. NewServer supplies harmless settings, Get builds a request, and the server's
 * Test method returns the response. The checks cover the fallback to index.html below /client, the
 * security headers and the case of an empty assets folder.
 */
#include "app/Assembly.h"

#include <gtest/gtest.h>

#include <string>

#include "support/TestSupport.h"

namespace {

using testsupport::TempDir;

// The default stop_token never asks for a stop. /bin/true exits at once, so a call to the open
// command has no effect. The server gets the folder as a path, so the TempDir has to outlive it.
app::Server NewServer(const TempDir& assets) {
    app::Settings s;
    s.EventsApiUrl = "http://127.0.0.1:9";
    s.OpenCommand = "/bin/true";
    return app::NewHTTPServer(std::stop_token{}, ":0", assets.Path().string(), s);
}

httpfw::Request Get(std::string target) {
    httpfw::Request r;
    r.method = "GET";
    r.target = std::move(target);
    r.headers.emplace_back("Host", "localhost:18080");
    return r;
}

TEST(NewHTTPServer, ServesTheBrowserAppWithIndexFallback) {
    TempDir assets;
    assets.Write("index.html", "<p>index</p>");
    assets.Write("js/app.js", "console.log(1)");
    app::Server server = NewServer(assets);
    EXPECT_EQ(server.port, ":0");

    struct Case {
        std::string target;
        int status;
        std::string body;
    };
    // /client/settings/obs matches no file and so gets index.html with status 200. The fallback
    // ends at /client: an unknown API path is still a 404.
    const Case cases[] = {
        {"/client", 200, "<p>index</p>"},
        {"/client/", 200, "<p>index</p>"},
        {"/client/js/app.js", 200, "console.log(1)"},
        {"/client/settings/obs", 200, "<p>index</p>"},  // deep links reach the app's own routing
        {"/api/v1/missing", 404, "Cannot GET /api/v1/missing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto res = server.Test(Get(c.target));
        ASSERT_TRUE(res) << res.error().text;
        EXPECT_EQ(res->status, c.status);
        EXPECT_EQ(res->Body(), c.body);
    }
}

// Only pages of this server may frame its pages (the control app previews the
// overlays in frames); no answer may be sniffed as another type.
TEST(NewHTTPServer, AnswersForbidForeignFramingAndSniffing) {
    TempDir assets;
    assets.Write("index.html", "<p>index</p>");
    assets.Write("anim/style1/index.html", "<p>overlay</p>");
    assets.Write("anim/overlay.js", "1");
    app::Server server = NewServer(assets);
    struct Case {
        std::string target;
        bool html;
    } cases[] = {
        {"/client/", true},          {"/client/tip-rules", true},         {"/client/anim/style1/", true},
        {"/client/anim/overlay.js", false}, {"/api/v1/obs/connection-status", false}, {"/api/v1/missing", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto res = server.Test(Get(c.target));
        ASSERT_TRUE(res) << res.error().text;
        EXPECT_EQ(res->Header("X-Content-Type-Options").value_or(""), "nosniff");
        // value_or turns a missing header into an empty string, which is how the script and API
        // answers pass here without the framing headers.
        EXPECT_EQ(res->Header("Content-Security-Policy").value_or(""), c.html ? "frame-ancestors 'self'" : "");
        EXPECT_EQ(res->Header("X-Frame-Options").value_or(""), c.html ? "SAMEORIGIN" : "");
    }
}

TEST(NewHTTPServer, WithoutIndexFileClientPathsAreNotFound) {
    TempDir assets;
    app::Server server = NewServer(assets);
    auto res = server.Test(Get("/client"));
    ASSERT_TRUE(res) << res.error().text;
    EXPECT_EQ(res->status, 404);
}

}  // namespace
