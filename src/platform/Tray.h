// The menu-bar tray: a status item with an icon, a title, a tooltip and a
// menu. No platform type appears here; each platform has its own backend
// (a real status item on macOS, a headless one elsewhere).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

namespace platform {

// An unbuffered queue of click notices: a click reaches a task only while
// that task waits in Wait; a click that finds nobody waiting is dropped.
// Safe for use from any thread.
class ClickQueue {
public:
    // Blocks until a click arrives (true) or the queue is closed (false).
    bool Wait();
    // Hands one click to a waiting task. Returns false (the click is
    // dropped) when nobody waits or the queue is closed.
    bool Offer();
    // Wakes every waiter with false; later waits return false at once.
    void Close();

private:
    std::mutex mu_;  // guards the three counters below
    std::condition_variable cv_;
    int waiting_ = 0;    // tasks in Wait that have no click yet
    int delivered_ = 0;  // clicks handed over but not yet taken
    bool closed_ = false;
};

// The handle of one menu entry.
class MenuItem {
public:
    MenuItem(std::string title, std::string tooltip) : title_(std::move(title)), tooltip_(std::move(tooltip)) {}
    const std::string& Title() const { return title_; }
    const std::string& Tooltip() const { return tooltip_; }
    // Clicks on this entry.
    ClickQueue& Clicked() { return clicked_; }

private:
    std::string title_;
    std::string tooltip_;
    ClickQueue clicked_;
};

class ITray {
public:
    virtual ~ITray() = default;
    // Creates the status item and runs the native event loop on the calling
    // thread (the main thread). `ready` runs once on another thread when the
    // status item exists; `onExit` runs once when the application terminates.
    // Returns when the loop ends.
    virtual void Run(std::function<void()> ready, std::function<void()> onExit) = 0;
    // PNG bytes for the template image and for the ordinary icon.
    virtual void SetTemplateIcon(std::span<const std::uint8_t> templateBytes,
                                 std::span<const std::uint8_t> regularBytes) = 0;
    virtual void SetTitle(std::string_view title) = 0;
    virtual void SetTooltip(std::string_view tooltip) = 0;
    // Appends an enabled entry to the menu (entries keep their order).
    virtual std::shared_ptr<MenuItem> AddMenuItem(std::string_view title, std::string_view tooltip) = 0;
    // Asks the loop to terminate the application and returns at once; the
    // exit callback then runs.
    virtual void Quit() = 0;
};

// The tray of this platform. One per process.
std::shared_ptr<ITray> NewTray();

}  // namespace platform
