#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "core/Json.h"
#include "httpfw/Http.h"

namespace {

using httpfw::App;
using httpfw::Ctx;
using httpfw::Request;
using httpfw::Response;

// Runs one request through App::Test. A failed run is reported with its error text and gives a
// default Response, so the caller's own checks can go on without reading a missing result.
Response Call(App& app, std::string method, std::string target, httpfw::Headers headers = {}, std::string body = {}) {
    Request r;
    r.method = std::move(method);
    r.target = std::move(target);
    r.headers = std::move(headers);
    r.body = std::move(body);
    auto res = app.Test(std::move(r));
    EXPECT_TRUE(res) << (res ? "" : res.error().text);
    return res ? *res : Response{};
}

// The text is captured by value, because the handler is called long after this function has
// returned.
httpfw::Handler Reply(std::string text) {
    return [text](Ctx& c) { return c.SendString(text); };
}

TEST(Router, MatchesIgnoringCaseAndTrailingSlashAndCapturesParams) {
    App app;
    app.Root().Get("/api/v1/obs/themes", Reply("themes"));
    app.Root().Get("/ws/:id", [](Ctx& c) { return c.SendString("ws " + c.Param("id")); });
    app.Root().Get("/files/*", [](Ctx& c) { return c.SendString("rest " + c.Param("*")); });
    app.Root().Get("/", Reply("root"));
    // Deeper than most paths, with a capture near the end.
    std::string deep;
    // Gives "/d0/d1" and so on up to "/d19", twenty segments.
    for (int i = 0; i < 20; ++i) deep += "/d" + std::to_string(i);
    app.Root().Get(deep + "/:leaf/end", [](Ctx& c) { return c.SendString("leaf " + c.Param("leaf")); });
    app.Root().Get("/a/b/:x/c", [](Ctx& c) { return c.SendString("x " + c.Param("x")); });
    // Differs from the route above in the last segment alone. The answers "x 7" and "x=7" tell
    // which of the two ran.
    app.Root().Get("/a/b/:x/d", [](Ctx& c) { return c.SendString("x=" + c.Param("x")); });
    // Fixed segments match in any case, but captured text keeps its own: /WS/42/ finds the route
    // and /ws/AbC answers with AbC. A path one segment short or long is a 404, and the query takes
    // no part in the match. The wildcard yields the rest without its leading slash, hence
    // deep.substr(1). The 404 text repeats the path with HTML escaped, so <b> comes back as
    // &lt;b&gt;.
    struct Case {
        std::string target;
        int status;
        std::string body;
    } cases[] = {
        {deep + "/L1/end", 200, "leaf L1"},
        {deep + "/L1/end/", 200, "leaf L1"},
        {deep + "/L1", 404, "Cannot GET " + deep + "/L1"},
        {"/files" + deep, 200, "rest" + std::string(" ") + deep.substr(1)},
        {"/a/b/7/c", 200, "x 7"},
        {"/a/b/7/D", 200, "x=7"},
        {"/a/b/7/e", 404, "Cannot GET /a/b/7/e"},
        {"/api/v1/obs/themes", 200, "themes"},
        {"/API/V1/OBS/themes/", 200, "themes"},
        {"/api/v1/obs/themes?x=1", 200, "themes"},
        {"/api/v1/obs/themes/extra", 404, "Cannot GET /api/v1/obs/themes/extra"},
        {"/api/v1/obs", 404, "Cannot GET /api/v1/obs"},
        {"/ws/AbC", 200, "ws AbC"},
        {"/WS/42/", 200, "ws 42"},
        {"/ws", 404, "Cannot GET /ws"},
        {"/ws/1/2", 404, "Cannot GET /ws/1/2"},
        {"/files/a/B.js", 200, "rest a/B.js"},
        {"/", 200, "root"},
        {"/missing/<b>", 404, "Cannot GET /missing/&lt;b&gt;"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto res = Call(app, "GET", c.target);
        EXPECT_EQ(res.status, c.status);
        EXPECT_EQ(res.body, c.body);
        // Checked for the 404 rows too, so the error text is never served as HTML.
        EXPECT_EQ(res.Header("Content-Type").value_or(""), "text/plain; charset=utf-8");
    }
}

TEST(Router, MethodNotAllowedAndHeadFollowsGet) {
    App app;
    app.Root().Get("/thing", Reply("get"));
    app.Root().Post("/thing", Reply("post"));
    // The path is known under GET and POST, so an unknown method gives 405 and not 404.
    auto put = Call(app, "PUT", "/thing");
    EXPECT_EQ(put.status, 405);
    EXPECT_EQ(put.body, "Method Not Allowed");
    EXPECT_EQ(put.Header("Content-Type").value_or(""), "text/plain; charset=utf-8");
    EXPECT_EQ(Call(app, "POST", "/THING/").body, "post");
    // No HEAD route is registered: the GET route answers, and its body "get" is left out.
    auto head = Call(app, "HEAD", "/thing");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    // A path no route knows stays a 404 whatever the method.
    EXPECT_EQ(Call(app, "DELETE", "/other").body, "Cannot DELETE /other");
}

TEST(Router, LayersRunInRegistrationOrderWithPrefixesAndGroups) {
    App app;
    // Shared by every layer below and the route. The lock is there because handlers may run on a
    // thread of the app.
    std::vector<std::string> seen;
    std::mutex mu;
    auto mark = [&](std::string name) {
        // name is copied, since mark's parameter is gone once it returns; seen and mu stay
        // references to the test's own.
        return [&, name](Ctx& c) {
            {
                std::lock_guard lk(mu);
                seen.push_back(name);
            }
            // Hands the request to the next layer or route. Without this call the chain would end
            // here and the later names would be missing from seen.
            return c.Next();
        };
    };
    app.Use("", mark("all"));
    app.Use("/api", mark("api"));
    auto v1 = app.Sub("/api/v1");
    // An empty prefix covers the whole group, including the obs group nested in it.
    v1.Use("", mark("v1"));
    auto obs = v1.Sub("/obs");
    obs.Get("/status", [&](Ctx& c) {
        {
            std::lock_guard lk(mu);
            seen.push_back("route");
        }
        return c.SendString("ok");
    });
    app.Use("/ws", mark("ws"));  // a plain prefix test: /wsx passes it too

    // The mixed case shows that layer and group prefixes ignore case as well. The "ws" layer is
    // registered last and its prefix does not match, so it leaves no mark.
    EXPECT_EQ(Call(app, "GET", "/Api/V1/obs/status").body, "ok");
    EXPECT_EQ(seen, (std::vector<std::string>{"all", "api", "v1", "route"}));
    seen.clear();
    // No route matches, yet the layers "all" and "ws" have run by the time the 404 is given.
    EXPECT_EQ(Call(app, "GET", "/wsx").status, 404);
    EXPECT_EQ(seen, (std::vector<std::string>{"all", "ws"}));
}

// Routes of every depth, wildcards and layers added after them keep their
// order, for short paths and for paths deeper than most.
TEST(Router, RoutesOfEveryDepthKeepTheirOrder) {
    App app;
    std::vector<std::string> seen;
    std::mutex mu;
    auto mark = [&](std::string name, bool answer) {
        return [&, name, answer](Ctx& c) {
            {
                std::lock_guard lk(mu);
                seen.push_back(name + (c.Param("*").empty() ? "" : "=" + c.Param("*")));
            }
            return answer ? c.SendString(name) : c.Next();
        };
    };
    const std::string deep = "/a/b/c/d/e/f/g/h/i/j";
    app.Root().Get("/a/*", mark("wild", false));
    app.Root().Get("/a/:x", mark("one", false));
    app.Root().Get(deep, mark("deep", false));
    app.Use("/a", mark("use", false));
    app.Root().Get("/a/b", mark("two", true));
    app.Root().Get("/a/*", mark("last", true));
    struct Case {
        std::string path;
        std::vector<std::string> seen;
    } cases[] = {
        {"/a/b", {"wild=b", "one", "use", "two"}},
        {"/a", {"wild", "use", "last"}},
        {"/a/x/", {"wild=x", "one", "use", "last=x"}},
        {deep, {"wild=b/c/d/e/f/g/h/i/j", "deep", "use", "last=b/c/d/e/f/g/h/i/j"}},
        // A layer that is not a route sees the parameters of the route before it.
        {deep + "/k", {"wild=b/c/d/e/f/g/h/i/j/k", "use=b/c/d/e/f/g/h/i/j/k", "last=b/c/d/e/f/g/h/i/j/k"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        seen.clear();
        EXPECT_EQ(Call(app, "GET", c.path).status, 200);
        EXPECT_EQ(seen, c.seen);
    }
}

TEST(Router, ErrorsGoThroughOneErrorHandler) {
    httpfw::AppOptions opt;
    std::atomic<int> calls{0};
    // Replaces the app's own error answer. An error without a status carries 0 and is sent as 500,
    // while Http(418, ...) keeps its 418.
    opt.errorHandler = [&](Ctx& c, const core::Error& e) {
        ++calls;
        c.Status(e.status ? e.status : 500);
        (void)c.SendString("handled: " + e.text);
    };
    App app(opt);
    app.Root().Get("/fail", [](Ctx&) { return core::Status(core::Error("disk on fire")); });
    app.Root().Get("/teapot", [](Ctx&) { return core::Status(core::Error::Http(418, "short and stout")); });
    auto fail = Call(app, "GET", "/fail");
    EXPECT_EQ(fail.status, 500);
    EXPECT_EQ(fail.body, "handled: disk on fire");
    EXPECT_EQ(Call(app, "GET", "/teapot").status, 418);
    // An unmatched path reaches the handler as an error too, which makes it the third call counted
    // below.
    EXPECT_EQ(Call(app, "GET", "/none").body, "handled: Cannot GET /none");
    EXPECT_EQ(calls.load(), 3);

    // With no errorHandler set, the error's text becomes the body and a missing status becomes
    // 500.
    App plain;
    plain.Root().Get("/fail", [](Ctx&) { return core::Status(core::Error("disk on fire")); });
    auto res = Call(plain, "GET", "/fail");
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(res.body, "disk on fire");
    EXPECT_EQ(res.Header("Content-Type").value_or(""), "text/plain; charset=utf-8");
    // A handler that throws is answered like one that returned the error.
    plain.Root().Get("/throw", [](Ctx&) -> core::Status { throw std::runtime_error("boom"); });
    auto thrown = Call(plain, "GET", "/throw");
    EXPECT_EQ(thrown.status, 500);
    EXPECT_EQ(thrown.body, "boom");
}

// Target of both the JSON and the form tests. The defaults show through when a body leaves a
// member out.
struct Sample {
    std::string Name;
    int Count = 0;
    bool On = false;
    std::map<std::string, std::string> Extra;
};
// Ties the outer names to the members. The answer lists them in this order, and the form fields in
// the body parser test use the same names, so a change here alters the expected strings in both
// tests.
constexpr auto JsonFields(core::json::Tag<Sample>) {
    using core::json::Field;
    return std::tuple{Field{"name", &Sample::Name}, Field{"count", &Sample::Count}, Field{"on", &Sample::On},
                      Field{"extra", &Sample::Extra, core::json::kOmitEmpty}};
}

TEST(Router, JsonAnswersAreCompactAndEscaped) {
    App app;
    app.Root().Get("/j", [](Ctx& c) {
        // The three bytes \xE2\x80\xA8 are U+2028 in UTF-8. std::map keeps its keys sorted, so "a"
        // is written before "z" although it is given second.
        Sample s{"<a href=\"x\">&", 3, true, {{"z", "1"}, {"a", "\xE2\x80\xA8"}}};
        return c.Status(201).JSON(s);
    });
    auto res = Call(app, "GET", "/j");
    EXPECT_EQ(res.status, 201);
    EXPECT_EQ(res.Header("Content-Type").value_or(""), "application/json");
    EXPECT_EQ(res.body,
              R"({"name":"\u003ca href=\"x\"\u003e\u0026","count":3,"on":true,"extra":{"a":"\u2028","z":"1"}})");
}

TEST(Router, BodyParserByContentType) {
    App app;
    // The return type is spelled out because the two returns give different types, an error and
    // the result of SendString.
    app.Root().Post("/p", [](Ctx& c) -> core::Status {
        auto s = c.BodyParser<Sample>();
        if (!s) return s.error();
        return c.SendString(s->Name + "/" + std::to_string(s->Count) + "/" + (s->On ? "on" : "off"));
    });
    // An unknown member such as "other" is ignored, and a missing one keeps its default:
    // {"name":"b"} answers b/0/off. In the form, + becomes a space and %21 an exclamation mark. A
    // content type that is neither JSON nor form is refused with 422.
    struct Case {
        std::string contentType;
        std::string body;
        int status;
        std::string answer;
    } cases[] = {
        {"application/json", R"({"name":"a","count":2,"on":true,"other":1})", 200, "a/2/on"},
        {"application/json; charset=utf-8", R"({"name":"b"})", 200, "b/0/off"},
        {"application/x-www-form-urlencoded", "name=x+y%21&count=7&on=true", 200, "x y!/7/on"},
        {"text/plain", "name=x", 422, "Unprocessable Entity"},
        {"", R"({"name":"a"})", 422, "Unprocessable Entity"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.contentType + " " + c.body);
        httpfw::Headers h;
        // The empty row sends no header at all, so it tests a missing Content-Type and not a blank
        // one.
        if (!c.contentType.empty()) h.emplace_back("Content-Type", c.contentType);
        auto res = Call(app, "POST", "/p", h, c.body);
        EXPECT_EQ(res.status, c.status);
        EXPECT_EQ(res.body, c.answer);
    }
    // Bad JSON and wrong member types are errors (500 here: the route does not map them).
    auto bad = Call(app, "POST", "/p", {{"Content-Type", "application/json"}}, R"({"count":"x"})");
    EXPECT_EQ(bad.status, 500);
    EXPECT_FALSE(bad.body.empty());
    EXPECT_EQ(Call(app, "POST", "/p", {{"Content-Type", "application/json"}}, "{").status, 500);
}

TEST(Router, QueryHeadersCookiesAndLocals) {
    App app;
    app.Use("", [](Ctx& c) {
        // Set before Next, so the route further down the chain can read it.
        c.SetLocal("allowed", true);
        return c.Next();
    });
    app.Root().Get("/q", [](Ctx& c) {
        // A null pointer means no such local; the any_cast below runs after that test.
        const std::any* allowed = c.Local("allowed");
        std::string out = c.Query("v").value_or("<none>") + "|" + c.Query("e").value_or("<none>") + "|" +
                          c.Query("missing").value_or("<none>") + "|" + std::string(c.Header("x-TEST").value_or("")) +
                          "|" + c.Cookie("sid").value_or("<none>") + "|" + c.Cookie("nope").value_or("<none>") + "|" +
                          (allowed && std::any_cast<bool>(*allowed) ? "allowed" : "-") + "|" + c.Req().remoteIp;
        return c.SendString(out);
    });
    auto res = Call(app, "GET", "/q?v=a%20b+c&e&v=second",
                   {{"X-Test", "hdr"}, {"Cookie", "theme=dark; sid=\"abc\"; x=1"}});
    // v is given twice and the first wins, decoded from a%20b+c to "a b c". e has no value and
    // reads as empty, not missing. The header is found in another case, the cookie loses its
    // quotes, and a request run in process has the address 0.0.0.0.
    EXPECT_EQ(res.body, "a b c||<none>|hdr|abc|<none>|allowed|0.0.0.0");
}

TEST(Router, TestFailsWhenNoAnswerComesInTime) {
    std::atomic<bool> release{false};  // outlives the app's threads
    App app;
    app.Root().Get("/slow", [&](Ctx& c) {
        while (!release) std::this_thread::yield();
        return c.SendString("late");
    });
    Request r;
    r.target = "/slow";
    auto res = app.Test(r, 50);
    // Must come before the ASSERT, which leaves the test when it fails: the handler spins until
    // this is set.
    release = true;
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().text, "test: timeout error after 50ms");
}

TEST(Router, HtmlEscape) {
    // Both kinds of quote become numeric references, &#34; and &#39;, so the result also fits
    // inside an attribute.
    EXPECT_EQ(httpfw::HtmlEscape(R"(<a href="x">'&'</a>)"), "&lt;a href=&#34;x&#34;&gt;&#39;&amp;&#39;&lt;/a&gt;");
}

}  // namespace
