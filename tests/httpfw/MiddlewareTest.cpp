/*
 * Exercises the request logger, static file serving, answer headers and the local guard. Most
 * tests build an App, register the middleware ahead of the routes it should see, and pass requests
 * in memory through Call, comparing status, body and headers with a table of cases. Where the
 * exact bytes, the life of a connection or a blocked server thread matters, the App is served on a
 * local port and a raw client talks to it. The logger tests capture standard output before the
 * first request and take the log lines from there. The static file tests share a fixture with one
 * directory to serve and a second one that must stay out of reach.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <thread>

#include "RawClient.h"
#include "httpfw/Middleware.h"
#include "support/ServedApp.h"
#include "support/TestSupport.h"

namespace {

using httpfw::App;
using httpfw::Ctx;
using httpfw::Request;
using httpfw::Response;
using namespace std::chrono_literals;

// Runs one request through App::Test, with no socket involved. If Test itself fails, the failure
// is recorded with its text and a default Response is returned, so the caller's own checks go on
// and fail as well instead of reading an empty result.
Response Call(App& app, std::string method, std::string target, httpfw::Headers headers = {}, unsigned version = 11) {
    Request r;
    r.method = std::move(method);
    r.target = std::move(target);
    r.headers = std::move(headers);
    r.version = version;
    auto res = app.Test(std::move(r));
    // This has to be an EXPECT: gtest's ASSERT macros leave the function with a plain return,
    // which does not compile where a Response is returned.
    EXPECT_TRUE(res) << (res ? "" : res.error().text);
    return res ? *res : Response{};
}

// The text uses the largest unit that keeps the number at one or above and drops trailing zeros,
// so 1234567ns becomes 1.234567ms and 999999999ns stays in ms instead of rounding up to 1s. From a
// minute on it is split into parts, and a zero part in the middle stays: 3605s is 1h0m5s. A sign
// goes in front of the whole text.
TEST(RequestLogger, LatencyReadsLikeGoDurations) {
    struct Case {
        std::chrono::nanoseconds d;
        std::string want;
    } cases[] = {
        {0ns, "0s"},
        {850ns, "850ns"},
        {1500ns, "1.5\xC2\xB5s"},
        {850us, "850\xC2\xB5s"},
        {1ms, "1ms"},
        {1234567ns, "1.234567ms"},
        {999999999ns, "999.999999ms"},
        {1s, "1s"},
        {1000000001ns, "1.000000001s"},
        {2500ms, "2.5s"},
        {90s, "1m30s"},
        {3605s, "1h0m5s"},
        {-1500ms, "-1.5s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(httpfw::DurationText(c.d), c.want);
    }
}

// Covers the four ways a request can end here: a plain answer, an error returned by a handler, no
// matching route, and a handler that sets its own status. In each case the line must show the
// status the client got, so for errors the logger has to know what the error handler decided.
TEST(RequestLogger, OneLinePerRequestWithTheStatusSent) {
    testsupport::LogCapture out(testsupport::LogCapture::Stream::Stdout);
    httpfw::AppOptions opt;
    int handled = 0;
    // An error without a status of its own becomes a 500. Both errors in this test carry one (418
    // and 404), and the counter shows how often the handler ran.
    opt.errorHandler = [&](Ctx& c, const core::Error& e) {
        ++handled;
        c.Status(e.status ? e.status : 500);
        (void)c.SendString(e.text);
    };
    App app(opt);
    // The false switches colour off; with escape sequences in the line the pattern below would not
    // match.
    app.Use("", httpfw::RequestLogger(httpfw::LoggerOptions{false}));
    app.Root().Get("/ok", [](Ctx& c) { return c.SendString("ok"); });
    // The error text contains the log's own separator on purpose. The error is the last field, so
    // the pattern can take the rest of the line for it.
    app.Root().Get("/teapot", [](Ctx&) { return core::Status(core::Error::Http(418, "short | stout")); });
    app.Root().Post("/made", [](Ctx& c) { return c.Status(201).SendString("made"); });

    // The query is sent but must not reach the log: the path expected for this request is just
    // /ok.
    EXPECT_EQ(Call(app, "GET", "/ok?secret=1").status, 200);
    auto tea = Call(app, "GET", "/teapot");
    EXPECT_EQ(tea.status, 418);
    EXPECT_EQ(tea.body, "short | stout");
    EXPECT_EQ(Call(app, "GET", "/nowhere").status, 404);
    // Routing ignores letter case and a trailing slash, so this reaches /made, while the log keeps
    // the path as the client wrote it.
    EXPECT_EQ(Call(app, "POST", "/Made/").status, 201);
    EXPECT_EQ(handled, 2);  // the logger hands each error to the handler once

    auto lines = out.Messages();
    // Must stop the test on a mismatch, because the loop below uses the line's index for the table
    // of four expected entries.
    ASSERT_EQ(lines.size(), 4u);
    // Groups: 1 status, 2 latency with its padding, 3 the unit (not checked further), 4 method, 5
    // path, 6 error. The raw string leaves the \x escapes for the regex engine, which matches the
    // two UTF-8 bytes of the micro sign one by one.
    const std::regex shape(R"(^\d\d:\d\d:\d\d \| (\d{3}) \| ( *[0-9.]+(ns|\xC2\xB5s|ms|s)) \| 0\.0\.0\.0 \| ([A-Z]+) \| (\S+) \| (.*)$)");
    struct Want {
        std::string status, method, path, error;
    } want[] = {
        {"200", "GET", "/ok", "-"},
        {"418", "GET", "/teapot", "short | stout"},
        {"404", "GET", "/nowhere", "Cannot GET /nowhere"},
        {"201", "POST", "/Made/", "-"},
    };
    for (std::size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[i], m, shape));
        EXPECT_EQ(m[1], want[i].status);
        std::string lat = m[2];
        // The latency is right-aligned to 13 visible characters. The micro sign is one character
        // but two bytes, so one is taken off when it occurs: 1.5µs is 5 characters in 6 bytes, and
        // with 8 spaces the field has 14 bytes, which counts as 13.
        EXPECT_EQ(lat.size() - (lat.find("\xC2\xB5") != std::string::npos ? 1 : 0), 13u);
        EXPECT_EQ(m[4], want[i].method);
        EXPECT_EQ(m[5], want[i].path);
        EXPECT_EQ(m[6], want[i].error);
    }
}

// A request path or an error text cannot start a line of its own or reach
// the terminal as a control sequence: control bytes are written as %XX.
TEST(RequestLogger, ControlBytesInPathAndErrorArePercentEncoded) {
    testsupport::LogCapture out(testsupport::LogCapture::Stream::Stdout);
    App app;
    app.Use("", httpfw::RequestLogger(httpfw::LoggerOptions{false}));
    // Holds a line feed and an escape byte. The client gets the text unchanged; the encoding
    // applies to the log line.
    app.Root().Get("/fail", [](Ctx&) { return core::Status(core::Error::Http(400, "bad\nline\x1b[0m")); });
    // The logged path is the decoded one with its control bytes encoded again: %20 turns into a
    // space and %C3%A9 into the letter itself, whereas %0A comes back as %0A and %1b as %1B in
    // capitals. The "Cannot GET" text quotes the target as sent, so nothing in it needs encoding.
    struct Case {
        std::string target;
        std::string path, error;
        std::string body;  // what the client receives
    } cases[] = {
        {"/api/v1/a%0A03:00:00%20|%20200%20|%20fake", "/api/v1/a%0A03:00:00 | 200 | fake",
         "Cannot GET /api/v1/a%0A03:00:00%20|%20200%20|%20fake", "Cannot GET /api/v1/a%0A03:00:00%20|%20200%20|%20fake"},
        {"/client/x%1b%5b31m", "/client/x%1B[31m", "Cannot GET /client/x%1b%5b31m", "Cannot GET /client/x%1b%5b31m"},
        {"/d%00%09%0d%7f%20%C3%A9", "/d%00%09%0D%7F \xC3\xA9", "Cannot GET /d%00%09%0d%7f%20%C3%A9",
         "Cannot GET /d%00%09%0d%7f%20%C3%A9"},
        {"/fail", "/fail", "bad%0Aline%1B[0m", "bad\nline\x1b[0m"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        // Counting before and after shows that the request added exactly one line; a line feed
        // that got through would add two.
        std::size_t before = out.Lines().size();
        EXPECT_EQ(Call(app, "GET", c.target).body, c.body);
        // Lines() keeps the closing line feed, which the check below includes; Messages(), used in
        // the other tests, gives the lines without it.
        auto lines = out.Lines();
        ASSERT_EQ(lines.size(), before + 1);
        const std::string& line = lines.back();
        EXPECT_TRUE(line.ends_with(" | GET | " + c.path + " | " + c.error + "\n")) << line;
        // The explicit length of 3 keeps the zero byte in the set; built from the literal alone
        // the string would end before it. The line feed is left out because the line ends with
        // one.
        EXPECT_EQ(line.find_first_of(std::string("\x1b\r\0", 3)), std::string::npos) << line;
    }
}

// Eight threads send 50 requests each to one App, and every request has its own number: thread t
// sends t*50 to t*50+49, together 0 to 399. A torn, lost or doubled line therefore shows up in the
// checks.
TEST(RequestLogger, LinesFromManyThreadsStayWholeAndNoneIsLost) {
    testsupport::LogCapture out(testsupport::LogCapture::Stream::Stdout);
    App app;
    app.Use("", httpfw::RequestLogger(httpfw::LoggerOptions{false}));
    app.Root().Get("/n/:i", [](Ctx& c) { return c.SendString(c.Param("i")); });
    constexpr int kThreads = 8, kEach = 50;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while the thread runs. app can be a
        // reference, as the threads are joined before it goes away.
        threads.emplace_back([&app, t] {
            for (int i = 0; i < kEach; ++i) Call(app, "GET", "/n/" + std::to_string(t * kEach + i));
        });
    }
    // All requests must have finished before the log is counted.
    for (auto& th : threads) th.join();
    auto lines = out.Messages();
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kEach));
    std::set<std::string> paths;
    for (const auto& l : lines) {
        std::size_t at = l.find(" | GET | /n/");
        // A position of npos would make the substr below throw, hence the ASSERT.
        ASSERT_NE(at, std::string::npos) << l;
        ASSERT_TRUE(l.ends_with(" | -")) << l;
        // Keeps the part from the method on, such as " | GET | /n/17 | -". Time and latency are
        // cut off because they differ between lines anyway and would hide a line written twice.
        paths.insert(l.substr(at));
    }
    // The right number of lines could still be made up of one lost and one doubled; then the set
    // would be smaller than the list.
    EXPECT_EQ(paths.size(), lines.size());
}

// The status colour goes by class: 2xx green, 3xx blue, 4xx yellow and anything else red, which
// includes 101. The listed methods have a colour each except PURGE, which stands for an unknown
// method and stays plain. The error column is red even when it holds just the dash.
TEST(RequestLogger, ColoursStatusMethodAndError) {
    testsupport::LogCapture out(testsupport::LogCapture::Stream::Stdout);
    App app;
    app.Use("", httpfw::RequestLogger(httpfw::LoggerOptions{true}));
    // Registered for all methods so that PURGE reaches it too. The status comes from the path,
    // which lets one route produce every case; std::stoi would throw on anything but a number.
    app.Root().All("/s/:code", [](Ctx& c) { return c.Status(std::stoi(c.Param("code"))).SendString(""); });
    struct Case {
        std::string method;
        int status;
        std::string statusText, methodText;
    } cases[] = {
        {"GET", 200, "\x1b[92m200\x1b[0m", "\x1b[96mGET\x1b[0m"},
        {"POST", 302, "\x1b[94m302\x1b[0m", "\x1b[92mPOST\x1b[0m"},
        {"PUT", 404, "\x1b[93m404\x1b[0m", "\x1b[93mPUT\x1b[0m"},
        {"DELETE", 500, "\x1b[91m500\x1b[0m", "\x1b[91mDELETE\x1b[0m"},
        {"PATCH", 101, "\x1b[91m101\x1b[0m", "\x1b[97mPATCH\x1b[0m"},
        {"HEAD", 200, "\x1b[92m200\x1b[0m", "\x1b[95mHEAD\x1b[0m"},
        {"OPTIONS", 200, "\x1b[92m200\x1b[0m", "\x1b[94mOPTIONS\x1b[0m"},
        {"PURGE", 200, "\x1b[92m200\x1b[0m", "PURGE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        Call(app, c.method, "/s/" + std::to_string(c.status));
        auto lines = out.Messages();
        ASSERT_FALSE(lines.empty());
        const std::string& line = lines.back();
        // The first 8 characters are the uncoloured time, hh:mm:ss. The slice covers the status
        // with a separator of 3 on both sides: for 200 that is 3 + 12 + 3 = 18 bytes, as the
        // escapes add 9 to the three digits.
        EXPECT_EQ(line.substr(8, 3 + c.statusText.size() + 3), " | " + c.statusText + " | ");
        EXPECT_NE(line.find(" | " + c.methodText + " | "), std::string::npos);
        EXPECT_TRUE(line.ends_with(" | \x1b[91m-\x1b[0m"));
    }
}

// Builds a new pair of directories for each test, so a test may change or delete files without
// affecting the next. The served tree holds ordinary files, links that stay inside and links that
// lead out, and dotfiles reached both by their own name and through a link.
class StaticFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        assets.Write("index.html", "<html>index</html>");
        std::filesystem::create_directories(assets.Path() / "js");
        std::filesystem::create_directories(assets.Path() / "sub");
        assets.Write("js/app.js", "console.log(1)");
        assets.Write("sub/index.html", "sub index");
        // Each file's content names the file, so an answer with the wrong file's bytes is noticed.
        // The last one has an extension without a known type and must come out as
        // application/octet-stream.
        for (const auto* f : {"a.css", "a.json", "a.png", "a.svg", "a.woff2", "a.wasm", "a.txt", "a.mp3", "a.unknown"}) {
            assets.Write(f, std::string("data of ") + f);
        }
        outside.Write("secret.txt", "SECRET");
        // The first link leads to a file outside the root and the second to a whole directory
        // outside. The third stays inside and must be served like the file it points to.
        std::filesystem::create_symlink(outside.File("secret.txt"), assets.Path() / "link.txt");
        std::filesystem::create_symlink(outside.Path(), assets.Path() / "out");
        std::filesystem::create_symlink(assets.File("js/app.js"), assets.Path() / "alias.js");
        assets.Write(".hidden", "HIDDEN");
        assets.Write(".git/config", "HIDDEN");
        assets.Write("sub/.env", "HIDDEN");
        // A harmless name for a dotfile: the rule has to apply to the file the link ends at, not
        // just to the name in the request.
        std::filesystem::create_symlink(assets.File(".hidden"), assets.Path() / "dotlink.txt");
    }
    // The files, then index.html for every other path below /client.
    void MountWithFallback(App& app) const {
        // The order of the two mounts matters. The first hands a miss on to the next handler; the
        // second answers any path below the prefix with the index. Registered the other way round,
        // the index would answer for /client/js/app.js as well.
        httpfw::StaticOptions files;
        files.passOnMiss = true;
        app.Static("/client", assets.Path().string(), files);
        httpfw::StaticOptions fallback;
        fallback.singleFile = "index.html";
        app.Static("/client", assets.Path().string(), fallback);
    }
    testsupport::TempDir assets, outside;
};

TEST_F(StaticFilesTest, ServesFilesIndexesAndTheDeepLinkFallbackAndNothingOutside) {
    App app;
    MountWithFallback(app);
    const std::string index = "<html>index</html>";
    const std::string html = "text/html; charset=utf-8";
    struct Case {
        std::string target;
        std::string body, type;
    } cases[] = {
        {"/client", index, html},
        {"/client/", index, html},
        {"/CLIENT/index.html?x=1", index, html},
        {"/client/js/app.js", "console.log(1)", "text/javascript; charset=utf-8"},
        {"/client/sub", "sub index", html},
        {"/client/sub/", "sub index", html},
        {"/client/settings/obs", index, html},
        {"/client/alias.js", "console.log(1)", "text/javascript; charset=utf-8"},
        {"/client/a.css", "data of a.css", "text/css; charset=utf-8"},
        {"/client/a.json", "data of a.json", "application/json"},
        {"/client/a.png", "data of a.png", "image/png"},
        {"/client/a.svg", "data of a.svg", "image/svg+xml"},
        {"/client/a.woff2", "data of a.woff2", "font/woff2"},
        {"/client/a.wasm", "data of a.wasm", "application/wasm"},
        {"/client/a.txt", "data of a.txt", "text/plain; charset=utf-8"},
        {"/client/a.mp3", "data of a.mp3", "audio/mpeg"},
        {"/client/a.unknown", "data of a.unknown", "application/octet-stream"},
        // Attempts to leave the directory end at the fallback, never at the file.
        {"/client/../" + outside.Path().filename().string() + "/secret.txt", index, html},
        {"/client/%2e%2e/%2E%2e/etc/passwd", index, html},
        {"/client/js%2f..%2f..%2fsecret.txt", index, html},
        {"/client/..%5c..%5csecret.txt", index, html},
        {"/client/a\\..\\..\\secret.txt", index, html},
        {"/client/a.css%00.png", index, html},
        {"/client/link.txt", index, html},
        {"/client/out/secret.txt", index, html},
        // Dotfiles are answered as missing, however they are named.
        {"/client/.hidden", index, html},
        {"/client/%2Ehidden", index, html},
        {"/client/.git/config", index, html},
        {"/client/sub/.env", index, html},
        {"/client/dotlink.txt", index, html},
    };
    // With the fallback mounted, even refused paths end in a 200 with the index, so it is the body
    // that tells whether a file leaked. The test without a fallback shows the 403 or 404 behind
    // some of them.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto res = Call(app, "GET", c.target);
        EXPECT_EQ(res.status, 200);
        EXPECT_EQ(std::string(res.Body()), c.body);
        EXPECT_EQ(res.Header("Content-Type").value_or(""), c.type);
    }
    // HEAD must give the status and type of the GET but no bytes.
    auto head = Call(app, "HEAD", "/client/js/app.js");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.Body(), "");
    EXPECT_EQ(head.Header("Content-Type").value_or(""), "text/javascript; charset=utf-8");
    // Ranges are not supported: the header is ignored and the whole file comes with a 200, not a
    // 206.
    auto ranged = Call(app, "GET", "/client/js/app.js", {{"Range", "bytes=0-1"}});
    EXPECT_EQ(ranged.status, 200);
    EXPECT_EQ(ranged.Body(), "console.log(1)");
    // The mounts answer GET and HEAD; a POST passes both, index fallback included, and ends as a
    // 404.
    EXPECT_EQ(Call(app, "POST", "/client/js/app.js").status, 404);
    EXPECT_EQ(Call(app, "GET", "/other").status, 404);
}

// Without passOnMiss the mount answers by itself: 404 for a file that is not there, 403 for a path
// or link that leaves the root. A dotfile gets the same 404 and text as a missing file, not the
// 403.
TEST_F(StaticFilesTest, MissesAnswer404Or403WhenNotPassedOn) {
    App app;
    app.Static("/client", assets.Path().string());
    auto missing = Call(app, "GET", "/client/nothing.js");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "Cannot GET /client/nothing.js");
    auto escape = Call(app, "GET", "/client/%2e%2e/x");
    EXPECT_EQ(escape.status, 403);
    EXPECT_EQ(escape.body, "Forbidden");
    EXPECT_EQ(Call(app, "GET", "/client/link.txt").status, 403);
    auto dotfile = Call(app, "GET", "/client/.git/config");
    EXPECT_EQ(dotfile.status, 404);
    EXPECT_EQ(dotfile.body, "Cannot GET /client/.git/config");

    // Passed on with nothing after it: the end of the chain answers.
    App passing;
    httpfw::StaticOptions o;
    o.passOnMiss = true;
    passing.Static("/client", assets.Path().string(), o);
    auto end = Call(passing, "GET", "/client/nothing.js");
    EXPECT_EQ(end.status, 404);
    EXPECT_EQ(end.body, "Cannot GET /client/nothing.js");
    EXPECT_EQ(end.Header("Content-Type").value_or(""), "text/plain; charset=utf-8");
}

// Every request after a change sees the file as it is now, however it was
// changed: rewritten in place (even within the file system clock's tick and
// with the same size), replaced by a rename, removed, turned into a link that
// leads out of the root, or its directory replaced; and a file reached
// through a link shows its target's change. So with files kept by watching
// for changes and with every file checked on every request.
TEST_F(StaticFilesTest, TheRequestAfterAChangeServesTheNewBytes) {
    // change is run between two requests, and status and body are what the request after it must
    // get. Cases that leave out target use the default. "console.log(1)" and "console.log(2)" are
    // both 14 bytes, so in the first case the size gives nothing away.
    struct Case {
        std::string name;
        std::function<void()> change;
        int status;
        std::string body;
        std::string target = "/client/js/app.js";
    } cases[] = {
        {"rewritten, same size", [&] { assets.Write("js/app.js", "console.log(2)"); }, 200, "console.log(2)"},
        {"rewritten, longer", [&] { assets.Write("js/app.js", "console.log(333)"); }, 200, "console.log(333)"},
        {"replaced by a rename",
         [&] {
             assets.Write("next.js", "renamed in");
             std::filesystem::rename(assets.File("next.js"), assets.File("js/app.js"));
         },
         200, "renamed in"},
        {"removed", [&] { std::filesystem::remove(assets.File("js/app.js")); }, 404, "Cannot GET /client/js/app.js"},
        {"a link out of the root",
         [&] {
             // create_symlink fails if the name exists, so the file has to go first.
             std::filesystem::remove(assets.File("js/app.js"));
             std::filesystem::create_symlink(outside.File("secret.txt"), assets.Path() / "js/app.js");
         },
         403, "Forbidden"},
        {"its directory replaced",
         [&] {
             // The old directory is moved aside and removed last, so the path stays the same while
             // the directory behind it is another one. Anything tied to the old directory instead
             // of the path would miss the new file.
             std::filesystem::rename(assets.Path() / "js", assets.Path() / "js-old");
             std::filesystem::create_directories(assets.Path() / "js");
             assets.Write("js/app.js", "in a new directory");
             std::filesystem::remove_all(assets.Path() / "js-old");
         },
         200, "in a new directory"},
        {"the target of a link rewritten", [&] { assets.Write("js/app.js", "console.log(4)"); }, 200,
         "console.log(4)", "/client/alias.js"},
    };
    // One App lives through all cases of a round, so whatever it kept from one case is still there
    // when the next begins.
    for (bool watch : {true, false}) {
        App app;
        httpfw::StaticOptions o;
        o.watchForChanges = watch;
        app.Static("/client", assets.Path().string(), o);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name + (watch ? ", watched" : ", checked"));
            // Removing first matters after the case with the link: writing to the path would go
            // through the link and overwrite the file outside. After the "removed" case there is
            // nothing to delete, and remove then returns false without throwing.
            std::filesystem::remove(assets.File("js/app.js"));
            assets.Write("js/app.js", "console.log(1)");
            // Asked twice so that anything the App keeps after a first read is in place when the
            // change comes.
            for (int i = 0; i < 2; ++i) EXPECT_EQ(Call(app, "GET", c.target).Body(), "console.log(1)");
            c.change();
            auto res = Call(app, "GET", c.target);
            EXPECT_EQ(res.status, c.status);
            EXPECT_EQ(res.Body(), c.body);
        }
    }
}

// A file that has been still for a while is served from memory until it changes.
TEST_F(StaticFilesTest, AStillFileIsServedFromMemoryUntilItChanges) {
    assets.Write("old.js", "v1");
    // Dating the file an hour back makes it count as still without the test having to wait.
    std::filesystem::last_write_time(assets.File("old.js"), std::filesystem::file_time_type::clock::now() - 1h);
    App app;
    app.Static("/client", assets.Path().string());
    auto first = Call(app, "GET", "/client/old.js");
    auto second = Call(app, "GET", "/client/old.js");
    EXPECT_EQ(second.Body(), "v1");
    EXPECT_EQ(first.sharedBody, second.sharedBody);  // the same bytes, not read again
    // Same length as before, so a check of the size alone would go on serving v1.
    assets.Write("old.js", "v2");
    EXPECT_EQ(Call(app, "GET", "/client/old.js").Body(), "v2");
}

TEST_F(StaticFilesTest, AnswersCarryValidatorsAndConditionalRequestsGet304) {
    App app;
    MountWithFallback(app);
    auto full = Call(app, "GET", "/client/js/app.js");
    ASSERT_EQ(full.status, 200);
    const std::string etag(full.Header("ETag").value_or(""));
    // A strong tag in its quotes: 16 hex digits, a dash and more hex digits. The quotes belong to
    // the value and are sent back with it in If-None-Match.
    EXPECT_TRUE(std::regex_match(etag, std::regex(R"("[0-9a-f]{16}-[0-9a-f]+")"))) << etag;
    EXPECT_EQ(full.Header("Cache-Control").value_or(""), "no-cache");
    const std::string lastModified(full.Header("Last-Modified").value_or(""));
    EXPECT_TRUE(std::regex_match(lastModified, std::regex(R"([A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d GMT)")))
        << lastModified;
    // Another file has another tag; a deep link has the index's.
    EXPECT_NE(Call(app, "GET", "/client/a.css").Header("ETag").value_or(etag), etag);
    // The two answers come from different mounts, the fallback and the directory's index, yet show
    // the same file and so must agree on the tag.
    EXPECT_EQ(Call(app, "GET", "/client/settings").Header("ETag"), Call(app, "GET", "/client/").Header("ETag"));

    // If-None-Match matches on the tag in strong or weak form, anywhere in a list, or on "*".
    // If-Modified-Since gives a 304 when the file is no newer than the date, and a date that
    // cannot be parsed is ignored. In the last case the date alone would give 304, but a tag that
    // does not match wins and the file is sent.
    struct Case {
        std::string name;
        httpfw::Headers headers;
        int status;
    } cases[] = {
        {"tag", {{"If-None-Match", etag}}, 304},
        {"weak form of the tag", {{"If-None-Match", "W/" + etag}}, 304},
        {"tag in a list", {{"If-None-Match", "\"other\", " + etag}}, 304},
        {"any", {{"If-None-Match", "*"}}, 304},
        {"other tag", {{"If-None-Match", "\"other\""}}, 200},
        {"same time", {{"If-Modified-Since", lastModified}}, 304},
        {"later time", {{"If-Modified-Since", "Fri, 31 Dec 2100 23:59:59 GMT"}}, 304},
        {"earlier time", {{"If-Modified-Since", "Sun, 06 Nov 1994 08:49:37 GMT"}}, 200},
        {"unreadable time", {{"If-Modified-Since", "yesterday"}}, 200},
        {"the tag decides over the time",
         {{"If-None-Match", "\"other\""}, {"If-Modified-Since", "Fri, 31 Dec 2100 23:59:59 GMT"}},
         200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* method : {"GET", "HEAD"}) {
            SCOPED_TRACE(method);
            auto res = Call(app, method, "/client/js/app.js", c.headers);
            EXPECT_EQ(res.status, c.status);
            // Bytes are expected for a GET answered with 200; a HEAD and a 304 must both come
            // without a body.
            EXPECT_EQ(res.Body(), c.status == 200 && std::string(method) == "GET" ? "console.log(1)" : "");
            // A 304 repeats the validators and the cache rule of the full answer, so these checks
            // hold for both statuses.
            EXPECT_EQ(res.Header("ETag").value_or(""), etag);
            EXPECT_EQ(res.Header("Last-Modified").value_or(""), lastModified);
            EXPECT_EQ(res.Header("Cache-Control").value_or(""), "no-cache");
        }
    }
    // A changed file no longer matches the tag it had.
    assets.Write("js/app.js", "console.log(2)");
    auto changed = Call(app, "GET", "/client/js/app.js", {{"If-None-Match", etag}});
    EXPECT_EQ(changed.status, 200);
    EXPECT_EQ(changed.Body(), "console.log(2)");
    // Falling back to the old tag makes a missing header fail the check, since the two sides would
    // then be equal.
    EXPECT_NE(changed.Header("ETag").value_or(etag), etag);
}

// Over a connection: a large file's bytes exactly (it is sent from a file),
// a 304 without body or length, and the connection goes on.
TEST_F(StaticFilesTest, OverAConnectionLargeFilesAnd304sKeepTheConnection) {
    std::string large;
    // Numbered lines make the content differ all the way through, so a block that is missing,
    // repeated or out of place changes the comparison. The loop stops once 300 KiB is reached.
    for (int i = 0; large.size() < 300 * 1024; ++i) large += "line " + std::to_string(i) + "\n";
    assets.Write("large.js", large);
    testsupport::LogCapture out(testsupport::LogCapture::Stream::Stdout);
    httpfw::AppOptions quiet;
    // The startup text would land in the captured output, where exactly four lines are expected.
    quiet.printStartup = false;
    App app(quiet);
    app.UseForAll(httpfw::RequestLogger(httpfw::LoggerOptions{false}));
    app.Static("/client", assets.Path().string());
    // Declared after app and therefore destroyed before it.
    testsupport::ServedApp served(app);
    loopback::RawClient raw(served.Port());
    std::string etag;
    // The second round uses the same connection: if the first answer were a byte too long or too
    // short, the second would not parse.
    for (int i = 0; i < 2; ++i) {
        raw.Send("GET /client/large.js HTTP/1.1\r\nHost: localhost\r\n\r\n");
        std::string answer = raw.ReadResponse();
        ASSERT_EQ(loopback::StatusOf(answer), 200);
        // Compared inside EXPECT_TRUE so that a failure prints the size and not two texts of 300
        // KiB.
        EXPECT_TRUE(loopback::BodyOf(answer) == large) << "body of " << loopback::BodyOf(answer).size() << " bytes";
        EXPECT_NE(answer.find("\r\nContent-Length: " + std::to_string(large.size()) + "\r\n"), std::string::npos);
        std::size_t tagAt = answer.find("\r\nETag: ");
        ASSERT_NE(tagAt, std::string::npos);
        // "\r\nETag: " is 8 bytes long, so the value starts at tagAt + 8. The search for its end
        // starts at tagAt + 2 to step over the line break that opens the match.
        etag = answer.substr(tagAt + 8, answer.find("\r\n", tagAt + 2) - tagAt - 8);
    }
    raw.Send("GET /client/large.js HTTP/1.1\r\nHost: localhost\r\nIf-None-Match: " + etag + "\r\n\r\n");
    std::string notModified = raw.ReadResponse();
    EXPECT_EQ(loopback::StatusOf(notModified), 304);
    // Without a length the answer ends at the blank line. Any body bytes sent after it would be
    // taken for the start of the next answer and break the request that follows.
    EXPECT_EQ(notModified.find("Content-Length"), std::string::npos) << notModified;
    EXPECT_TRUE(notModified.ends_with("\r\n\r\n")) << notModified;
    raw.Send("GET /client/js/app.js HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_EQ(loopback::BodyOf(raw.ReadResponse()), "console.log(1)");
    // The server is stopped before the log is read, so no request is still under way when the
    // lines are counted.
    ASSERT_TRUE(served.Stop());
    auto lines = out.Messages();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_NE(lines[2].find(" | 304 | "), std::string::npos) << lines[2];
}

// A FIFO (or a device) among the files is answered as missing, at once: an
// open that waited for a writer would hold an I/O thread for good.
TEST_F(StaticFilesTest, AFifoAmongTheFilesIsMissingAndTheServerKeepsAnswering) {
    ASSERT_EQ(::mkfifo(assets.File("fifo.js").c_str(), 0644), 0);
    httpfw::AppOptions quiet;
    quiet.printStartup = false;
    App app(quiet);
    app.Static("/client", assets.Path().string());
    testsupport::ServedApp served(app);
    // Whatever the outcome, no reader may stay stuck in an open of the FIFO.
    struct Unblock {
        std::string path;
        // Frees a thread that waits in an open for reading: a writer opening the FIFO lets it go
        // on. With no reader the non-blocking open fails at once, which is fine. It is repeated
        // for half a second, 50 times 10 ms, because further requests may reach the open after the
        // first is freed. The object is declared after served, so this runs before the server is
        // torn down.
        ~Unblock() {
            for (int i = 0; i < 50; ++i) {
                int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
                if (fd >= 0) ::close(fd);
                std::this_thread::sleep_for(10ms);
            }
        }
    } unblock{assets.File("fifo.js")};
    // More requests than the server has I/O threads, each on its own connection.
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        loopback::RawClient raw(served.Port());
        raw.Send("GET /client/fifo.js HTTP/1.1\r\nHost: localhost\r\n\r\n");
        // If the server hung, ReadResponse would give up after its time limit and return an empty
        // string, which StatusOf turns into 0.
        EXPECT_EQ(loopback::StatusOf(raw.ReadResponse()), 404);
    }
    // An ordinary file on a new connection shows that the FIFO requests left threads free to
    // answer.
    loopback::RawClient raw(served.Port());
    raw.Send("GET /client/js/app.js HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_EQ(loopback::BodyOf(raw.ReadResponse()), "console.log(1)");
}

// nosniff is expected on all answers, errors included, while the two framing headers belong to
// HTML alone. The table's html flag says which set a target must have.
TEST(AnswerHeaders, EveryAnswerForbidsSniffingAndHtmlForbidsForeignFraming) {
    testsupport::TempDir assets;
    assets.Write("index.html", "<p>index</p>");
    assets.Write("app.js", "1");
    httpfw::AppOptions quiet;
    quiet.printStartup = false;
    App app(quiet);
    // Added for all requests and not for a path, so that it also covers the request below that is
    // refused before any route is looked up.
    app.UseForAll(httpfw::AnswerHeaders());
    app.Static("/client", assets.Path().string());
    app.Root().Get("/json", [](Ctx& c) { return c.SendJsonText("{}"); }, httpfw::Blocking::Never);
    // The type is in capitals to show that HTML is recognised whatever the letter case; the header
    // itself goes out as the page wrote it.
    app.Root().Get("/page", [](Ctx& c) { return c.Send("<p>x</p>", "TEXT/HTML"); }, httpfw::Blocking::Never);
    app.Root().Get("/fails", [](Ctx&) -> core::Status { return core::Error::Http(418, "teapot"); },
                   httpfw::Blocking::Never);
    // A page that sets one of them itself gets the server's value, once.
    app.Root().Get(
        "/own",
        [](Ctx& c) {
            // The page's stricter DENY is replaced by SAMEORIGIN; the value set by the middleware
            // is the one that counts.
            c.Res().SetHeader("X-Frame-Options", "DENY");
            return c.Send("<p>own</p>", "text/html");
        },
        httpfw::Blocking::Never);
    struct Case {
        std::string target;
        int status;
        bool html;
    } cases[] = {
        {"/client/", 200, true},  {"/client/app.js", 200, false}, {"/json", 200, false},
        {"/page", 200, true},     {"/fails", 418, false},         {"/client/none.js", 404, false},
        {"/own", 200, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto res = Call(app, "GET", c.target);
        EXPECT_EQ(res.status, c.status);
        EXPECT_EQ(res.Header("X-Content-Type-Options").value_or(""), "nosniff");
        EXPECT_EQ(res.Header("Content-Security-Policy").value_or(""), c.html ? "frame-ancestors 'self'" : "");
        EXPECT_EQ(res.Header("X-Frame-Options").value_or(""), c.html ? "SAMEORIGIN" : "");
    }
    // A request refused before routing is answered with them too.
    testsupport::ServedApp served(app);
    loopback::RawClient raw(served.Port());
    // A header of 20000 bytes is over the server's limit, so the answer is a 431 and the /json
    // handler is not reached.
    raw.Send("GET /json HTTP/1.1\r\nHost: localhost\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n");
    std::string answer = raw.ReadResponse();
    EXPECT_EQ(loopback::StatusOf(answer), 431);
    EXPECT_NE(answer.find("\r\nX-Content-Type-Options: nosniff\r\n"), std::string::npos) << answer;
    // Over a connection each line comes once: after the answer's own headers,
    // or where the page put its own.
    const std::string framing = "Content-Security-Policy: frame-ancestors 'self'\r\n";
    // The heads are compared whole, so order and number of lines count. For /page the added
    // headers follow Content-Type; for /own X-Frame-Options keeps the first place, where the page
    // set it, with the new value. Content-Length comes last: 8 bytes for <p>x</p>, 10 for
    // <p>own</p>.
    const std::pair<std::string, std::string> heads[] = {
        {"/page", "Content-Type: TEXT/HTML\r\nX-Content-Type-Options: nosniff\r\n" + framing +
                      "X-Frame-Options: SAMEORIGIN\r\nContent-Length: 8\r\n"},
        {"/own", "X-Frame-Options: SAMEORIGIN\r\nContent-Type: text/html\r\nX-Content-Type-Options: nosniff\r\n" +
                     framing + "Content-Length: 10\r\n"},
    };
    for (const auto& [target, want] : heads) {
        SCOPED_TRACE(target);
        loopback::RawClient page(served.Port());
        page.Send("GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
        std::string head = page.ReadResponse();
        // Cuts after the line break of the last header and leaves out the blank line, which
        // matches how the expected text ends.
        EXPECT_EQ(head.substr(0, head.find("\r\n\r\n") + 2), "HTTP/1.1 200 OK\r\n" + want);
    }
}

// Two rules are tested. The Host must be a loopback name or address as a whole, with any numeric
// port; a name that merely begins with one is refused. A foreign Origin is refused for methods
// that change something and for upgrades, but a plain GET with one passes. A request without an
// Origin header is let through.
TEST(LocalGuard, RefusesForeignHostsAndOrigins) {
    App app;
    app.Use("", httpfw::LocalGuard(std::uint16_t{18080}));
    app.Root().All("/x", [](Ctx& c) { return c.SendString("ok"); });
    // Marks a GET as a WebSocket handshake, which makes the guard check its Origin as it does for
    // a POST.
    const httpfw::Headers upgrade = {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}};
    struct Case {
        std::string method;
        std::string host;    // "" = no Host header
        std::string origin;  // "" = no Origin header
        bool upgrade;
        unsigned version;
        int status;
    } cases[] = {
        {"GET", "localhost", "", false, 11, 200},
        {"GET", "localhost:18080", "", false, 11, 200},
        {"GET", "LocalHost:1", "", false, 11, 200},
        {"GET", "127.0.0.1:9", "", false, 11, 200},
        {"GET", "[::1]:18080", "", false, 11, 200},
        {"GET", "[::1]", "", false, 11, 200},
        {"GET", "", "", false, 10, 200},
        {"GET", "evil.com", "", false, 11, 403},
        {"GET", "localhost.evil.com", "", false, 11, 403},
        {"GET", "127.0.0.1.nip.io:18080", "", false, 11, 403},
        {"GET", "localhost:80x", "", false, 11, 403},
        {"GET", "[::2]:18080", "", false, 11, 403},
        {"GET", "localhost", "http://evil.com", false, 11, 200},
        {"POST", "localhost", "", false, 11, 200},
        {"POST", "localhost", "http://localhost:18080", false, 11, 200},
        {"PUT", "localhost", "http://127.0.0.1:18080", false, 11, 200},
        {"POST", "localhost", "http://localhost:3000", false, 11, 403},
        {"PATCH", "localhost", "null", false, 11, 403},
        {"DELETE", "localhost", "https://localhost:18080", false, 11, 403},
        {"PUT", "localhost", "http://evil.com", false, 11, 403},
        {"GET", "localhost", "http://evil.com", true, 11, 403},
        {"GET", "localhost", "http://localhost:18080", true, 11, 200},
        {"GET", "localhost", "", true, 11, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " host=" + c.host + " origin=" + c.origin + (c.upgrade ? " upgrade" : ""));
        httpfw::Headers h;
        if (!c.host.empty()) h.emplace_back("Host", c.host);
        if (!c.origin.empty()) h.emplace_back("Origin", c.origin);
        if (c.upgrade) h.insert(h.end(), upgrade.begin(), upgrade.end());
        // The version matters for the case without a Host header, which is sent as 10, since
        // HTTP/1.1 requires that header.
        auto res = Call(app, c.method, "/x", h, c.version);
        EXPECT_EQ(res.status, c.status);
        // The body tells who answered: "Forbidden" comes from the guard, "ok" from the route
        // behind it.
        EXPECT_EQ(res.body, c.status == 403 ? "Forbidden" : "ok");
    }
}

}  // namespace
