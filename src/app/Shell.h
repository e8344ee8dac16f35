// The process shell: the server task with its readiness probe and exits, the
// tray's ready steps and menu tasks, and opening the browser app.
//
// Threads: main runs the tray loop; the server task, the probe and the two
// menu tasks each run on a thread of their own. Every exit goes through
// ProcessHooks::exit, which ends the process at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "app/Assembly.h"
#include "core/Result.h"
#include "httpfw/Http.h"
#include "platform/Tray.h"

namespace app {

// What the shell needs from the outside world; tests replace each part.
struct ProcessHooks {
    std::function<void(int status)> exit;                     // ends the process
    std::function<core::Status(std::string_view url)> openUrl;  // shows a URL in the browser
    std::chrono::milliseconds probeInterval{100};
};

// The real process: std::_Exit and the configured URL opener.
ProcessHooks DefaultHooks(const Settings& settings);

// "http://localhost:PORT/client"
std::string AppUrl(std::int64_t port);

// Opens the app URL; a failure is logged with its text and nothing else.
void OpenBrowser(std::int64_t port, const ProcessHooks& hooks);

// Every `probeInterval`, runs GET /client through `test` until it answers 200
// without error, then opens the browser app once.
void RunReadinessProbe(const std::function<core::Result<httpfw::Response>(httpfw::Request)>& test,
                       std::int64_t port, const ProcessHooks& hooks);

// The server task: assembles the server, starts the probe and serves
// `socket` (taken with OpenListener before the settings were read) until it
// is shut down; then ends the process (1 when the port could not be taken,
// 0 otherwise).
void RunServer(std::stop_token ctx, std::int64_t port, const std::string& assets, const Settings& settings,
               const ProcessHooks& hooks, core::Result<httpfw::ListenSocket> socket);
// Starts RunServer on a thread of its own and returns at once.
void SetupServer(std::stop_token ctx, std::int64_t port, std::string assets, Settings settings,
                 ProcessHooks hooks, core::Result<httpfw::ListenSocket> socket);

// Runs the tray loop on the calling thread with the ready steps (icon, title,
// tooltip, "Open in browser" and "Quit") and OnExit as its exit callback.
void SetupTray(const std::shared_ptr<platform::ITray>& tray, std::int64_t port, const ProcessHooks& hooks);

// The tray's exit callback: logs "Exiting" and ends the process with 0.
void OnExit(const ProcessHooks& hooks);

}  // namespace app
