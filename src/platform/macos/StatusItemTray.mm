// The tray on macOS: an NSStatusItem with an NSMenu. The NSApplication loop
// owns the main thread; every AppKit call made from another thread is queued
// to the main thread in call order. Icon, title and tooltip go to the status
// item's button (the status item's own setters are deprecated).
#import <AppKit/AppKit.h>

#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/Tray.h"

// Runs one C++ function object on the main thread.
@interface BrimletMainCall : NSObject {
@public
    std::function<void()> fn;
}
- (void)run;
@end

@implementation BrimletMainCall
- (void)run {
    if (fn) fn();
}
@end

// Forwards clicks of one menu entry to its click queue.
@interface BrimletMenuTarget : NSObject {
@public
    std::shared_ptr<platform::MenuItem> item;
}
- (void)clicked:(id)sender;
@end

@implementation BrimletMenuTarget
- (void)clicked:(id)sender {
    (void)sender;
    if (item) item->Clicked().Offer();
}
@end

// Application delegate: runs the exit callback when the application terminates.
@interface BrimletAppDelegate : NSObject <NSApplicationDelegate> {
@public
    std::function<void()> onExit;
}
@end

@implementation BrimletAppDelegate
- (void)applicationWillTerminate:(NSNotification*)notification {
    (void)notification;
    if (onExit) onExit();
}
@end

namespace platform {

namespace {

void OnMain(std::function<void()> fn) {
    BrimletMainCall* call = [[BrimletMainCall alloc] init];
    call->fn = std::move(fn);
    [call performSelectorOnMainThread:@selector(run) withObject:nil waitUntilDone:NO];
    [call release];
}

NSString* ToNSString(std::string_view s) {
    return [[[NSString alloc] initWithBytes:s.data() length:s.size() encoding:NSUTF8StringEncoding] autorelease];
}

class StatusItemTray final : public ITray {
public:
    void Run(std::function<void()> ready, std::function<void()> onExit) override {
        @autoreleasepool {
            [NSApplication sharedApplication];
            [NSApp setActivationPolicy:NSApplicationActivationPolicyAccessory];
            delegate_ = [[BrimletAppDelegate alloc] init];
            delegate_->onExit = std::move(onExit);
            [NSApp setDelegate:delegate_];

            statusItem_ = [[[NSStatusBar systemStatusBar] statusItemWithLength:NSVariableStatusItemLength] retain];
            menu_ = [[NSMenu alloc] init];
            [menu_ setAutoenablesItems:NO];
            [statusItem_ setMenu:menu_];

            std::thread([r = std::move(ready)] {
                if (r) r();
            }).detach();
            [NSApp run];
        }
    }

    void SetTemplateIcon(std::span<const std::uint8_t> templateBytes,
                         std::span<const std::uint8_t> regularBytes) override {
        (void)regularBytes;  // the status item shows the template image
        std::vector<std::uint8_t> bytes(templateBytes.begin(), templateBytes.end());
        OnMain([this, bytes = std::move(bytes)] {
            NSData* data = [NSData dataWithBytes:bytes.data() length:bytes.size()];
            NSImage* image = [[[NSImage alloc] initWithData:data] autorelease];
            if (image == nil) return;
            CGFloat side = [[NSStatusBar systemStatusBar] thickness] - 4;
            [image setSize:NSMakeSize(side, side)];
            [image setTemplate:YES];
            [[statusItem_ button] setImage:image];
            [[statusItem_ button] setImagePosition:NSImageLeft];
        });
    }

    void SetTitle(std::string_view title) override {
        OnMain([this, t = std::string(title)] { [[statusItem_ button] setTitle:ToNSString(t)]; });
    }

    void SetTooltip(std::string_view tooltip) override {
        OnMain([this, t = std::string(tooltip)] { [[statusItem_ button] setToolTip:ToNSString(t)]; });
    }

    std::shared_ptr<MenuItem> AddMenuItem(std::string_view title, std::string_view tooltip) override {
        auto item = std::make_shared<MenuItem>(std::string(title), std::string(tooltip));
        OnMain([this, item] {
            BrimletMenuTarget* target = [[BrimletMenuTarget alloc] init];  // lives as long as the entry
            target->item = item;
            NSMenuItem* entry = [[[NSMenuItem alloc] initWithTitle:ToNSString(item->Title())
                                                           action:@selector(clicked:)
                                                    keyEquivalent:@""] autorelease];
            [entry setTarget:target];
            [entry setToolTip:ToNSString(item->Tooltip())];
            [entry setEnabled:YES];
            [menu_ addItem:entry];
        });
        return item;
    }

    void Quit() override {
        OnMain([] { [NSApp terminate:nil]; });
    }

private:
    // Touched on the main thread only.
    BrimletAppDelegate* delegate_ = nil;
    NSStatusItem* statusItem_ = nil;
    NSMenu* menu_ = nil;
};

}  // namespace

std::shared_ptr<ITray> NewTray() { return std::make_shared<StatusItemTray>(); }

}  // namespace platform
