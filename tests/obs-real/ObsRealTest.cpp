// The OBS client and object against a real OBS Studio (Debian's obs-studio,
// obs-websocket 5.1), started for each test on a private Xvfb display with a
// freshly written configuration, a free port and a random password, and
// killed at the end of the test.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>

#include "obs/ObsApp.h"
#include "obs/ObsClient.h"
#include "platform/Command.h"
#include "storage/JsonStorage.h"
#include "support/ChildProcess.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;

// Port 0 lets the kernel choose a free port. The acceptor closes on return, which leaves the port
// for OBS to bind.
std::uint16_t FreePort() {
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::acceptor a(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
}

// Tries one connect and drops it at once; a refused connect gives false, so it can be polled while
// OBS starts.
bool PortOpen(std::uint16_t port) {
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::socket s(ioc);
    boost::system::error_code ec;
    s.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
    return !ec;
}

// kill() only asks for a stop: each thread stops when it next runs, so on a
// busy machine a thread that our request wakes may still answer it. True once
// every thread of `pid` is stopped.
bool AllThreadsStopped(pid_t pid) {
    std::error_code ec;
    bool any = false;
    std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::ifstream in(it->path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Searches from the end because a thread name may itself contain ")". In "123 (obs) T 1"
        // the last ")" is at index 8, so the state letter is at index 10.
        std::size_t name = stat.rfind(')');  // "pid (name) state ..."
        if (name == std::string::npos || name + 2 >= stat.size() || stat[name + 2] != 'T') return false;
        any = true;
    }
    // An empty listing or a read error, such as a process that has gone, counts as not stopped.
    return !ec && any;
}

std::string RandomPassword() {
    std::random_device rd;
    std::string pw = "pw-";
    // 36 letters and digits, so the index 0 to 35 never reaches the literal's closing zero byte.
    // The plain characters also fit the ini file without quoting.
    for (int i = 0; i < 16; ++i) pw.push_back("abcdefghijklmnopqrstuvwxyz0123456789"[rd() % 36]);
    return pw;
}

// One headless OBS with its own display, configuration and websocket port.
class HeadlessObs {
public:
    // Empty text when OBS is up; otherwise why not.
    std::string Start(const std::string& password) {
        // Start runs in a fixed order: write the configuration, start Xvfb, learn its display
        // number, start OBS on that display, then wait for the websocket port. Each step needs the
        // one before it, and the first failure is returned as text.
        password_ = password;
        port_ = FreePort();
        auto cfg = dir_.Path() / "config" / "obs-studio";
        std::filesystem::create_directories(cfg);
        for (const char* d : {"home", "cache", "runtime"}) std::filesystem::create_directories(dir_.Path() / d);
        // A runtime directory is expected to be accessible by its owner alone.
        std::filesystem::permissions(dir_.Path() / "runtime", std::filesystem::perms::owner_all);
        // OBS reads this at start-up, so it must be complete before the launch; the temporary
        // stream closes the file at the end of this statement. An empty password switches
        // AuthRequired off, any other one switches it on.
        std::ofstream(cfg / "global.ini") << "[General]\nFirstRun=true\nLastVersion=486539266\n"
                                             "EnableAutoUpdates=false\nConfirmOnExit=false\n"
                                             "Pre19Defaults=false\nPre21Defaults=false\nPre23Defaults=false\n"
                                             "Pre24.1Defaults=false\n\n[BasicWindow]\nSysTrayEnabled=false\n"
                                             "SysTrayWhenStarted=false\n\n[OBSWebSocket]\nFirstLoad=false\n"
                                             "ServerEnabled=true\nServerPort="
                                          << port_ << "\nAlertsEnabled=false\nAuthRequired="
                                          << (password.empty() ? "false" : "true") << "\nServerPassword=" << password
                                          << "\n";

        auto xvfb = platform::LookPath("Xvfb");
        auto obs = platform::LookPath("obs");
        if (!xvfb || !obs) return "not installed";

        // Xvfb picks a free display and writes its number to standard output.
        xvfb_ = std::make_unique<testsupport::ChildProcess>(testsupport::ChildOptions{
            {*xvfb, "-displayfd", "1", "-screen", "0", "1280x720x24", "-nolisten", "tcp", "-noreset"}, {}, {}, {}});
        // The number is complete only when its newline has arrived; reading earlier could catch
        // the first digit of two.
        if (!xvfb_->Started() || !xvfb_->WaitForStdout("\n", 15s)) return "Xvfb did not start: " + xvfb_->Stderr();
        std::string display = xvfb_->Stdout();
        // Cuts the trailing line end: "99\n" becomes "99", and DISPLAY is then set to ":99".
        display.erase(display.find_last_not_of("\r\n ") + 1);

        const std::string d = dir_.Path().string();
        const std::string closed = "http://127.0.0.1:9";  // keeps OBS's service-list update on loopback
        // OBS's output goes to a file, so that nothing it starts holds our pipes.
        obs_ = std::make_unique<testsupport::ChildProcess>(testsupport::ChildOptions{
            {"/bin/sh", "-c", "exec \"$0\" \"$@\" >obs.log 2>&1 </dev/null", *obs, "--multi", "--disable-updater",
             "--disable-missing-files-check", "--minimize-to-tray"},
            {{"HOME", d + "/home"},
             {"XDG_CONFIG_HOME", d + "/config"},
             {"XDG_CACHE_HOME", d + "/cache"},
             {"XDG_RUNTIME_DIR", d + "/runtime"},
             {"DISPLAY", ":" + display},
             {"QT_QPA_PLATFORM", "xcb"},
             {"LIBGL_ALWAYS_SOFTWARE", "1"},
             {"http_proxy", closed},
             {"https_proxy", closed},
             {"HTTP_PROXY", closed},
             {"HTTPS_PROXY", closed},
             {"ALL_PROXY", closed},
             {"all_proxy", closed},
             {"LC_ALL", "C.UTF-8"}},
            {"DBUS_SESSION_BUS_ADDRESS", "WAYLAND_DISPLAY", "SESSION_MANAGER", "no_proxy", "NO_PROXY"},
            dir_.Path()});
        if (!obs_->Started()) return "obs did not start";
        // obs-websocket listens only once OBS has loaded its scenes.
        bool up = testsupport::WaitUntil([&] { return PortOpen(port_) || obs_->WaitExit(0ms).has_value(); }, 45s);
        // The wait above also ends when OBS exits early, so the port is tried once more to tell
        // that case from a successful start. The log's end goes into the message because the
        // directory is deleted with the object.
        if (!up || !PortOpen(port_)) return "OBS did not open port " + std::to_string(port_) + ":\n" + Log();
        return {};
    }

    std::string Log() const {
        std::ifstream in(dir_.Path() / "obs.log");
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Keeps the last 4000 bytes, where the reason for a failed start is found: a 5000-byte log
        // is cut from byte 1000 on.
        return all.size() > 4000 ? all.substr(all.size() - 4000) : all;
    }

    std::string Url() const { return "127.0.0.1:" + std::to_string(port_); }
    const std::string& Password() const { return password_; }
    // Valid only after Start has launched OBS; before that there is no process behind the pointer.
    testsupport::ChildProcess& Process() { return *obs_; }
    const testsupport::TempDir& Dir() const { return dir_; }

    ~HeadlessObs() {
        if (obs_ && obs_->Started()) {
            obs_->Signal(SIGCONT);  // a frozen OBS must still die
            obs_.reset();  // SIGKILL and wait
        }
        // The display goes last, after OBS, which is its client.
        xvfb_.reset();
    }

private:
    // Declared first and so destroyed last: configuration, log and working directory exist for as
    // long as the processes do.
    testsupport::TempDir dir_;
    std::string password_;
    std::uint16_t port_ = 0;
    std::unique_ptr<testsupport::ChildProcess> xvfb_;
    std::unique_ptr<testsupport::ChildProcess> obs_;
};

// Dial and handshake limits are the same for every test; just the request limit varies, for tests
// that wait for it to pass.
obs::AppOptions Limits(std::chrono::milliseconds request = 10000ms) {
    obs::AppOptions o;
    o.limits.dial = 3000ms;
    o.limits.handshake = 3000ms;
    o.limits.request = request;
    return o;
}

// Gives each test a fresh OBS and a store holding its address and password, which is where an app
// made by App() finds them.
class ObsRealTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!platform::LookPath("obs") || !platform::LookPath("Xvfb"))
            GTEST_SKIP() << "obs-studio or xvfb is not installed (scripts/setup.sh --test installs them)";
        // A failed ASSERT inside StartObs returns from StartObs alone. This wrapper stops SetUp as
        // well, and the same is needed wherever a test calls StartObs.
        ASSERT_NO_FATAL_FAILURE(StartObs());
    }

    void StartObs(const std::string& password = RandomPassword()) {
        // Ends the previous OBS and its display before the new one starts, so a test can call this
        // again midway.
        obs_.reset();
        obs_ = std::make_unique<HeadlessObs>();
        auto why = obs_->Start(password);
        ASSERT_EQ(why, "") << "could not start OBS";
        // Every OBS gets a new port, so the store must be rewritten before the next app->Start().
        // The store is shared, so an app made earlier sees the new settings too.
        ASSERT_TRUE(store_->Save({obs_->Url(), obs_->Password()}));
    }

    std::shared_ptr<obs::ObsApp> App(obs::AppOptions o = Limits()) {
        return obs::NewApp(store_, "http://localhost:18080", o);
    }

    testsupport::TempDir dir_;
    std::shared_ptr<storage::JsonStorage<obs::ObsConfig>> store_ =
        storage::NewJsonStorage<obs::ObsConfig>(dir_.File("obs-config.json"));
    std::unique_ptr<HeadlessObs> obs_;
};

TEST_F(ObsRealTest, ConnectsWithPasswordAndReadsVersion) {
    auto c = obs::Client::Connect(obs_->Url(), obs_->Password(), Limits().limits);
    ASSERT_TRUE(c) << c.error().text;
    auto v = (*c)->Request("GetVersion");
    ASSERT_TRUE(v) << v.error().text;
    (*c)->Disconnect();

    auto wrong = obs::Client::Connect(obs_->Url(), "not-the-password", Limits().limits);
    // The refusal arrives as a websocket close frame, not as a failed dial. Code 4009 must survive
    // both in the text and as an error_code in its own category, so callers can compare it without
    // parsing.
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().text, "websocket: close 4009: Authentication failed.");
    EXPECT_EQ(wrong.error().cause, std::error_code(4009, obs::CloseCodeCategory()));
}

TEST_F(ObsRealTest, ConnectsWithoutPasswordWhenObsAsksForNone) {
    // Replaces the password-protected OBS that SetUp started.
    ASSERT_NO_FATAL_FAILURE(StartObs(""));
    auto app = App();
    (void)app->Start();
    // Start's own result is ignored, because on this OBS it fails later, at the browser source;
    // the connection is what counts here.
    EXPECT_TRUE(app->IsConnected());
}

TEST_F(ObsRealTest, StartFailsWithoutBrowserSourceButLeavesAUsableConnection) {
    auto app = App();
    EXPECT_FALSE(app->IsConnected());
    // This OBS has no browser source, so creating the overlay is refused with 605. The connection
    // is made before that step and must outlast the failure.
    auto st = app->Start();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text,
              "request CreateInput: InvalidInputKind (605): Your specified input kind is not supported by OBS. Check "
              "that your specified kind is properly versioned and that any necessary plugins are loaded.");
    EXPECT_TRUE(app->IsConnected());

    auto info = app->GetObsInfo();
    ASSERT_TRUE(info) << info.error().text;
    // Checks a prefix, so any 5.x release of obs-websocket passes.
    EXPECT_EQ(info->ObsWebSocketVersion.rfind("5.", 0), 0u) << info->ObsWebSocketVersion;
    EXPECT_FALSE(info->ObsVersion.empty());
    EXPECT_GE(info->RpcVersion, 1);
    EXPECT_NE(std::find(info->AvailableRequests.begin(), info->AvailableRequests.end(), "GetSourceScreenshot"),
              info->AvailableRequests.end());

    // The scene found during the failed setup is the one photographed.
    auto shot = app->GetSceneScreenshot();
    ASSERT_TRUE(shot) << shot.error().text;
    EXPECT_EQ(shot->rfind("data:image/jpeg;base64,", 0), 0u) << shot->substr(0, 40);
    // A real JPEG is far longer than this; the prefix alone could come with an empty picture.
    EXPECT_GT(shot->size(), 1000u);
}

TEST_F(ObsRealTest, IsConnectedTurnsFalseWhenObsEnds) {
    // SIGTERM lets OBS run its own shutdown, while after SIGKILL the kernel just closes the
    // socket. The client must notice both.
    for (int sig : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGKILL");
        if (sig == SIGKILL) {
            ASSERT_NO_FATAL_FAILURE(StartObs());  // a fresh OBS for the second way
        }
        auto app = App(Limits(3000ms));
        (void)app->Start();
        ASSERT_TRUE(app->IsConnected());
        obs_->Process().Signal(sig);
        // Waits until the process is gone, so the checks below do not race with a shutdown still
        // in progress.
        ASSERT_TRUE(obs_->Process().WaitExit(15s).has_value());
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_FALSE(app->IsConnected());
        EXPECT_FALSE(app->GetObsInfo());
        // Two calls were made, each limited to 3000 ms, which gives 6000 ms at worst plus 500 ms
        // of slack.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 6500ms);
        EXPECT_FALSE(app->IsConnected());  // and stays false
        auto again = app->Start();
        ASSERT_FALSE(again);  // nothing listens any more
        EXPECT_FALSE(app->IsConnected());
    }
}

TEST_F(ObsRealTest, FrozenObsFailsCallsWithinTheirLimits) {
    // The short request limit is what the frozen OBS will run into, so the test waits 800 ms and
    // not 10 s.
    auto app = App(Limits(800ms));
    (void)app->Start();
    ASSERT_TRUE(app->IsConnected());
    obs_->Process().Signal(SIGSTOP);
    ASSERT_TRUE(testsupport::WaitUntil([&] { return AllThreadsStopped(obs_->Process().Pid()); }));

    auto t0 = std::chrono::steady_clock::now();
    auto info = app->GetObsInfo();
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().text, "request GetVersion: timeout waiting for response from server");
    // The lower layers report no error for a stopped process, so the 800 ms request limit is what
    // ends this call; the rest is slack for a busy machine.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3000ms);

    // A new connection hangs in the upgrade and gives up at the dial limit.
    obs::ClientLimits quick{1000ms, 1000ms, 800ms};
    t0 = std::chrono::steady_clock::now();
    // The kernel still accepts TCP connections for a stopped process, so the connect itself
    // succeeds and the silence starts after it. The three limits add up to 2800 ms, below the 4000
    // ms allowed.
    auto c = obs::Client::Connect(obs_->Url(), obs_->Password(), quick);
    ASSERT_FALSE(c);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 4000ms);

    // Start needs a running OBS again; the app object is the same one that saw the timeout.
    obs_->Process().Signal(SIGCONT);
    auto st = app->Start();  // usable again: connects anew (and fails at the browser source)
    ASSERT_FALSE(st);
    // Reaching the browser source error proves that the new connection and the scene requests
    // worked.
    EXPECT_NE(st.error().text.find("InvalidInputKind (605)"), std::string::npos) << st.error().text;
    EXPECT_TRUE(app->IsConnected());
}

}  // namespace
