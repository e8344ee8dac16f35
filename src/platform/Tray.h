// The menu-bar tray: a status item with an icon, a title, a tooltip and a
// menu. No platform type appears here; each platform has its own backend
// (a real status item on macOS, a headless one elsewhere).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/ClickQueue.h"

namespace platform {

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
