#include "app/Shell.h"

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>

#include "app/TrayIcon.h"
#include "core/Log.h"
#include "platform/OpenUrl.h"

namespace app {

ProcessHooks DefaultHooks(const Settings& settings) {
    ProcessHooks h;
    h.exit = [](int status) {
        // _Exit skips the stdio flush and static destructors; buffered output would be lost
        // without this, while threads still running never see destroyed globals.
        std::fflush(nullptr);
        std::_Exit(status);
    };
    h.openUrl = [command = settings.OpenCommand](std::string_view url) { return platform::OpenUrl(command, url); };
    return h;
}

std::string AppUrl(std::int64_t port) { return core::Sprintf("http://localhost:%d/client", port); }

void OpenBrowser(std::int64_t port, const ProcessHooks& hooks) {
    auto st = hooks.openUrl(AppUrl(port));
    if (!st) core::Log(st.error().text);
}

void RunReadinessProbe(const std::function<core::Result<httpfw::Response>(httpfw::Request)>& test,
                       std::int64_t port, const ProcessHooks& hooks) {
    for (;;) {
        httpfw::Request req;
        req.method = "GET";
        req.target = "/client";
        req.headers.emplace_back("Host", core::Sprintf("localhost:%d", port));
        auto res = test(std::move(req));
        // An error and any status other than 200 both lead to another try, with no limit on the
        // number of tries.
        if (res && res->status == 200) break;
        std::this_thread::sleep_for(hooks.probeInterval);
    }
    OpenBrowser(port, hooks);
}

void RunServer(std::stop_token ctx, std::int64_t port, const std::string& assets, const Settings& settings,
               const ProcessHooks& hooks, core::Result<httpfw::ListenSocket> socket) {
    const std::string portSuffix = ":" + std::to_string(port);
    auto server = std::make_shared<const Server>(NewHTTPServer(std::move(ctx), portSuffix, assets, settings));

    std::thread([server, port, hooks] {
        RunReadinessProbe([&](httpfw::Request req) { return server->Test(std::move(req)); }, port, hooks);
    }).detach();

    auto st = server->Serve(std::move(socket));
    if (!st) {
        if (httpfw::IsNetOpError(st.error())) {
            core::Log("Port is already in use. Opening it in browser");
            OpenBrowser(port, hooks);
        }
        core::Log(st.error().text);
        hooks.exit(1);
        return;
    }
    hooks.exit(0);
}

void SetupServer(std::stop_token ctx, std::int64_t port, std::string assets, Settings settings,
                 ProcessHooks hooks, core::Result<httpfw::ListenSocket> socket) {
    std::thread([ctx = std::move(ctx), port, assets = std::move(assets), settings = std::move(settings),
                 hooks = std::move(hooks), socket = std::move(socket)]() mutable {
        RunServer(ctx, port, assets, settings, hooks, std::move(socket));
    }).detach();
}

void OnExit(const ProcessHooks& hooks) {
    core::Log("Exiting");
    hooks.exit(0);
}

void SetupTray(const std::shared_ptr<platform::ITray>& tray, std::int64_t port, const ProcessHooks& hooks) {
    // Captures by value, because the menu threads started inside outlive this callback.
    auto ready = [tray, port, hooks] {
        core::Log("ready");
        tray->SetTemplateIcon(assets::Data, assets::Data);
        tray->SetTitle("Brimlet Server");
        tray->SetTooltip(core::Sprintf("Your Brimlet app running at localhost:%d", port));

        auto open = tray->AddMenuItem("Open in browser", "Open app window in browser");
        std::thread([open, port, hooks] {
            while (open->Clicked().Wait()) OpenBrowser(port, hooks);
        }).detach();

        auto quit = tray->AddMenuItem("Quit", "Quit the whole app");
        std::thread([quit, tray, hooks] {
            // A false Wait means no click came, so the thread ends without quitting.
            if (!quit->Clicked().Wait()) return;
            core::StdoutLine("Requesting quit");
            tray->Quit();
            core::StdoutLine("Finished quitting");
            hooks.exit(0);
        }).detach();
    };
    tray->Run(ready, [hooks] { OnExit(hooks); });
}

}  // namespace app
