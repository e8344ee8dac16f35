/*
 * Drives the tray set-up, the exit callback, the browser opening and the readiness probe through
 * hooks that record instead of ending the process. FakeTray holds its Run thread until Quit and
 * runs the ready callback on a second thread, while the test thread plays the user by offering
 * clicks. Shared records are read as copies made under a lock, or after the threads that wrote
 * them were joined. The last test walks the embedded icon bytes as a PNG.
 */
#include "app/Shell.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/TrayIcon.h"
#include "platform/OpenUrl.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using testsupport::LogCapture;
using testsupport::WaitUntil;

// Everything the hooks were asked to do.
struct HookLog {
    // Guards both lists, because hooks may be called from other threads while the test polls.
    std::mutex mu;
    std::vector<int> exits;
    std::vector<std::string> opened;
    // Given back by the openUrl hook after it records the URL, so a test can make opening fail and
    // still see what was asked for.
    core::Status openResult;

    // The returned hooks point to this HookLog, which must outlive every thread that can still
    // call them.
    app::ProcessHooks Hooks(std::chrono::milliseconds probe = 100ms) {
        app::ProcessHooks h;
        // Unlike a real exit this returns, so code after the call goes on and one shutdown can
        // record several exits.
        h.exit = [this](int s) {
            std::lock_guard lk(mu);
            exits.push_back(s);
        };
        h.openUrl = [this](std::string_view url) {
            std::lock_guard lk(mu);
            opened.emplace_back(url);
            return openResult;
        };
        h.probeInterval = probe;
        return h;
    }
    std::vector<int> Exits() {
        std::lock_guard lk(mu);
        return exits;
    }
    std::vector<std::string> Opened() {
        std::lock_guard lk(mu);
        return opened;
    }
};

// A tray that records each operation. Run calls `ready` on a thread of its
// own and, once Quit is called, the exit callback; then it returns.
class FakeTray final : public platform::ITray {
public:
    explicit FakeTray(const LogCapture* out) : out_(out) {}

    void Run(std::function<void()> ready, std::function<void()> onExit) override {
        loopThread_ = std::this_thread::get_id();
        // ready needs its own thread because this one is about to block until Quit. Capturing by
        // reference holds only because r is joined before Run returns.
        std::thread r([&] {
            readyThread_ = std::this_thread::get_id();
            ready();
        });
        {
            std::unique_lock lk(mu_);
            // The predicate also covers a Quit that came before the wait began, which a bare wait
            // would miss.
            cv_.wait(lk, [&] { return quit_; });
        }
        onExit();
        r.join();
    }
    void SetTemplateIcon(std::span<const std::uint8_t> t, std::span<const std::uint8_t> r) override {
        // Compares address and size, not content: "same" means the caller passed one buffer for
        // both icons.
        Record(std::string("icon ") + (t.data() == r.data() && t.size() == r.size() ? "same" : "different"));
        // Written without the lock, so read it only once later calls have been seen, as the test
        // does by waiting for Item(1).
        icon_.assign(t.begin(), t.end());
    }
    void SetTitle(std::string_view t) override { Record("title " + std::string(t)); }
    void SetTooltip(std::string_view t) override { Record("tooltip " + std::string(t)); }
    std::shared_ptr<platform::MenuItem> AddMenuItem(std::string_view title, std::string_view tip) override {
        Record("item " + std::string(title) + " / " + std::string(tip));
        auto item = std::make_shared<platform::MenuItem>(std::string(title), std::string(tip));
        // Record has released mu_ by now; holding it across that call would deadlock, as the mutex
        // is not recursive.
        std::lock_guard lk(mu_);
        items_.push_back(item);
        return item;
    }
    void Quit() override {
        // Turns the order of log line and Quit into text: the longer form appears only if the line
        // was already printed when Quit arrived.
        Record(out_->Contains("Requesting quit") ? "quit after Requesting quit" : "quit");
        std::lock_guard lk(mu_);
        quit_ = true;
        cv_.notify_all();
    }

    std::vector<std::string> Calls() {
        std::lock_guard lk(mu_);
        return calls_;
    }
    std::shared_ptr<platform::MenuItem> Item(std::size_t i) {
        std::lock_guard lk(mu_);
        // Null until the item exists, so a test can poll while the menu is still being built.
        return i < items_.size() ? items_[i] : nullptr;
    }
    void CloseItems() {
        std::lock_guard lk(mu_);
        for (auto& i : items_) i->Clicked().Close();
    }

    std::vector<std::uint8_t> icon_;
    // Set without a lock by Run's two threads; read them only after Run has returned.
    std::thread::id loopThread_, readyThread_;

private:
    void Record(std::string c) {
        std::lock_guard lk(mu_);
        calls_.push_back(std::move(c));
    }
    // Not owned; the capture must outlive the tray's last Quit.
    const LogCapture* out_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool quit_ = false;
    std::vector<std::string> calls_;
    std::vector<std::shared_ptr<platform::MenuItem>> items_;
};

TEST(SetupTray, ReadyStepsThenMenuTasksOpenTheBrowserAndQuit) {
    LogCapture log;
    LogCapture out(LogCapture::Stream::Stdout);
    HookLog hooks;
    auto tray = std::make_shared<FakeTray>(&out);
    // Has its own thread because FakeTray's Run does not return before Quit.
    std::thread main([&] { app::SetupTray(tray, 18080, hooks.Hooks()); });

    // The Quit item is the last of the five expected calls, so once it exists the list below is
    // complete.
    ASSERT_TRUE(WaitUntil([&] { return tray->Item(1) != nullptr; }));
    EXPECT_EQ(log.Messages().at(0), "ready");
    EXPECT_EQ(tray->Calls(), (std::vector<std::string>{
                                 "icon same",
                                 "title Brimlet Server",
                                 "tooltip Your Brimlet app running at localhost:18080",
                                 "item Open in browser / Open app window in browser",
                                 "item Quit / Quit the whole app",
                             }));
    EXPECT_EQ(tray->icon_, std::vector<std::uint8_t>(app::assets::Data.begin(), app::assets::Data.end()));

    // Each click on "Open in browser" that meets the waiting task opens the app once.
    for (int click = 1; click <= 2; ++click) {
        // Offer is retried until accepted, and the next click waits for this one's URL, so two
        // rounds must give exactly two entries.
        ASSERT_TRUE(WaitUntil([&] { return tray->Item(0)->Clicked().Offer(); }));
        ASSERT_TRUE(WaitUntil([&] { return hooks.Opened().size() == static_cast<std::size_t>(click); }));
    }
    EXPECT_EQ(hooks.Opened(), (std::vector<std::string>(2, "http://localhost:18080/client")));
    EXPECT_TRUE(hooks.Exits().empty());

    ASSERT_TRUE(WaitUntil([&] { return tray->Item(1)->Clicked().Offer(); }));
    ASSERT_TRUE(WaitUntil([&] { return out.Contains("Finished quitting"); }));
    main.join();
    EXPECT_EQ(out.Messages(), (std::vector<std::string>{"Requesting quit", "Finished quitting"}));
    EXPECT_EQ(tray->Calls().back(), "quit after Requesting quit");
    EXPECT_TRUE(log.Contains("Exiting")) << "the fake tray runs its exit callback after Quit";
    // One zero comes from the exit callback, tested alone below. Since the hook returns, a second
    // exit call is recorded as well, and it may come after the join.
    ASSERT_TRUE(WaitUntil([&] { return hooks.Exits().size() == 2; }));
    EXPECT_EQ(hooks.Exits(), (std::vector<int>{0, 0}));
    EXPECT_NE(tray->readyThread_, tray->loopThread_);
    EXPECT_FALSE(tray->Item(1)->Clicked().Offer()) << "the quit task takes only its first click";
    tray->CloseItems();
}

TEST(SetupTray, ExitCallbackLogsExitingAndEndsWithZero) {
    LogCapture log;
    HookLog hooks;
    app::OnExit(hooks.Hooks());
    EXPECT_EQ(log.Messages(), (std::vector<std::string>{"Exiting"}));
    EXPECT_EQ(hooks.Exits(), (std::vector<int>{0}));
}

TEST(OpenBrowser, LogsTheErrorWhenTheCommandCannotStart) {
    LogCapture log;
    app::ProcessHooks hooks;
    hooks.openUrl = [](std::string_view url) { return platform::OpenUrl("brimlet-no-such-opener", url); };
    app::OpenBrowser(18080, hooks);
    EXPECT_EQ(log.Messages(), (std::vector<std::string>{
                                  "exec: \"brimlet-no-such-opener\": executable file not found in $PATH"}));
}

TEST(ReadinessProbe, RetriesUntilA200ThenOpensTheBrowserOnce) {
    LogCapture log;
    HookLog hooks;
    // Opening fails on purpose: the probe must still end after one attempt, leaving a single URL
    // and a single log line.
    hooks.openResult = core::Error("open failed: no browser");
    std::vector<std::chrono::steady_clock::time_point> times;
    std::vector<httpfw::Request> seen;
    int calls = 0;
    // Answers error, error, 404, 200, so calls 1 to 3 must be retried and call 4 ends the probe.
    // The counters have no lock, which relies on the probe calling this one request at a time and
    // being done with it on return.
    auto test = [&](httpfw::Request req) -> core::Result<httpfw::Response> {
        times.push_back(std::chrono::steady_clock::now());
        seen.push_back(req);
        ++calls;
        httpfw::Response res;
        if (calls <= 2) return core::Error("test: timeout error after 1000ms");
        res.status = calls == 3 ? 404 : 200;
        return res;
    };
    app::RunReadinessProbe(test, 18123, hooks.Hooks(20ms));

    ASSERT_EQ(calls, 4);
    // Only a lower bound is checked, as a busy machine may stretch the pauses.
    for (std::size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], 20ms) << i;
    for (const auto& r : seen) {
        EXPECT_EQ(r.method, "GET");
        EXPECT_EQ(r.target, "/client");
        EXPECT_EQ(r.Header("Host").value_or(""), "localhost:18123");
    }
    EXPECT_EQ(hooks.Opened(), (std::vector<std::string>{"http://localhost:18123/client"}));
    EXPECT_EQ(log.Messages(), (std::vector<std::string>{"open failed: no browser"}));
}

TEST(TrayIcon, IsA44By44IndexedPngWithTransparency) {
    const auto& d = app::assets::Data;
    // 33 bytes are the signature (8) and the whole IHDR chunk (4 length, 4 kind, 13 data, 4
    // checksum), so the fixed offsets below stay in range.
    ASSERT_GT(d.size(), 33u);
    const std::uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    EXPECT_TRUE(std::equal(std::begin(signature), std::end(signature), d.begin()));
    // PNG numbers have the high byte first: 00 00 00 2c gives 44. The caller must make sure that
    // four bytes are there.
    auto be32 = [&](std::size_t at) {
        return (std::uint32_t{d[at]} << 24) | (std::uint32_t{d[at + 1]} << 16) | (std::uint32_t{d[at + 2]} << 8) |
               std::uint32_t{d[at + 3]};
    };
    // Walk the chunks: IHDR first, a palette, a transparency table, IEND last.
    std::vector<std::string> kinds;
    for (std::size_t at = 8; at + 8 <= d.size();) {
        const std::uint32_t len = be32(at);
        kinds.emplace_back(reinterpret_cast<const char*>(&d[at + 4]), 4);
        if (kinds.back() == "IHDR") {
            EXPECT_EQ(be32(at + 8), 44u);
            EXPECT_EQ(be32(at + 12), 44u);
            EXPECT_EQ(d[at + 16], 8) << "bit depth";
            EXPECT_EQ(d[at + 17], 3) << "indexed colour";
        }
        // len counts the data only; 12 adds the length, kind and checksum fields. An IHDR at 8
        // with len 13 leads to 33.
        at += 12 + len;
        ASSERT_LE(at, d.size());
    }
    ASSERT_GE(kinds.size(), 5u);
    EXPECT_EQ(kinds.front(), "IHDR");
    EXPECT_EQ(kinds.back(), "IEND");
    auto pos = [&](const char* k) { return std::find(kinds.begin(), kinds.end(), k) - kinds.begin(); };
    EXPECT_LT(pos("PLTE"), pos("tRNS"));
    EXPECT_LT(pos("tRNS"), pos("IDAT"));
    // find gives the end position for a missing kind, so this check proves IDAT is present and,
    // through the two before it, PLTE and tRNS too.
    EXPECT_LT(pos("IDAT"), static_cast<long>(kinds.size()));
}

}  // namespace
