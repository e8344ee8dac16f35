#include "relay/WsApp.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <utility>

#include "core/Log.h"
#include "obs/ObsApp.h"

namespace relay {

// One connection's state on top of the HTTP layer's callbacks. `done` is set
// once, by whichever ends the loop first (a failed message or the read
// error), so the clean-up runs exactly once.
struct WsApp::Connection {
    std::shared_ptr<httpfw::IWebSocket> ws;
    std::atomic<bool> done{false};
};

WsApp::WsApp(std::shared_ptr<events::ChatrubateWorker> cr, std::shared_ptr<obs::ObsApp> obs,
             std::shared_ptr<account::QuorvelApp> quorvel, WsOptions options)
    : cr_(std::move(cr)), obs_(std::move(obs)), quorvel_(std::move(quorvel)), options_(std::move(options)) {
    timer_ = std::jthread([this](std::stop_token st) { timerLoop(st); });
}

WsApp::~WsApp() = default;

std::shared_ptr<WsApp> NewWebsocketApp(std::shared_ptr<events::ChatrubateWorker> cr,
                                       std::shared_ptr<obs::ObsApp> obs,
                                       std::shared_ptr<account::QuorvelApp> quorvel, WsOptions options) {
    if (!options.exit) options.exit = [](int status) { std::_Exit(status); };
    return std::make_shared<WsApp>(std::move(cr), std::move(obs), std::move(quorvel), std::move(options));
}

httpfw::WsCallbacks WsApp::HandleConnect(std::shared_ptr<httpfw::IWebSocket> c) {
    auto conn = std::make_shared<Connection>();
    conn->ws = std::move(c);
    auto self = shared_from_this();
    httpfw::WsCallbacks cb;
    cb.onMessage = [self, conn](std::string_view message, bool /*binary*/) {
        if (conn->done.load()) return;
        self->onMessage(conn, message);
    };
    cb.onClose = [self, conn](const core::Error& reason) {
        if (conn->done.load()) return;  // the loop already ended on a message
        core::Log("read: ", reason.text);
        self->finish(conn);
    };
    return cb;
}

void WsApp::onMessage(const std::shared_ptr<Connection>& conn, std::string_view message) {
    auto msg = core::json::Decode<WebsocketMessage>(message);
    if (!msg) {
        core::Log("unmarshal: ", msg.error().text);
        finish(conn);
        return;
    }
    const std::string& type = msg->Type;
    if (type == "screenshot") {
        auto shot = obs_->GetSceneScreenshot();
        if (!shot) {
            core::Log(shot.error().text);
            finish(conn);
            return;
        }
        // The reply is queued on the connection; a write that cannot complete
        // closes it, and that close ends the loop through onClose.
        if (!conn->ws->IsOpen()) return;
        conn->ws->Send(WireMessage(ScreenshotReply{std::move(*shot)}));
    } else if (type == "wait-event") {
        registerClient(conn, true);
    } else if (type == "client") {
        registerClient(conn, false);
    }
}

void WsApp::registerClient(const std::shared_ptr<Connection>& conn, bool wantsEvents) {
    std::unique_lock lk(clientMutex_);
    clients_[conn->ws.get()] = Client{conn->ws, wantsEvents};
    ++registrations_;
}

void WsApp::finish(const std::shared_ptr<Connection>& conn) {
    if (conn->done.exchange(true)) return;
    {
        std::unique_lock lk(clientMutex_);
        clients_.erase(conn->ws.get());
        if (clients_.empty()) {
            core::Log("Zero connections detected. Shutting down in 5 seconds...");
            scheduleShutdownCheck();
        }
    }
    conn->ws->Close();
}

std::size_t WsApp::RegisteredCount() const {
    std::shared_lock lk(clientMutex_);
    return clients_.size();
}

WsApp::Counts WsApp::RegisteredCounts() const {
    Counts n;
    std::shared_lock lk(clientMutex_);
    for (const auto& [key, client] : clients_) ++(client.wantsEvents ? n.events : n.other);
    return n;
}

void WsApp::scheduleShutdownCheck() {
    {
        std::lock_guard lk(timerMu_);
        checks_.emplace_back(std::chrono::steady_clock::now() + options_.shutdownDelay, registrations_);
    }
    timerCv_.notify_all();
}

// Runs every pending shutdown check when its own delay is over; several may
// wait at the same time. A check ends the process only when no client has
// registered since it started, so an older check cannot end it in the moment
// a reloading page has closed its socket and not yet opened the next one.
void WsApp::timerLoop(std::stop_token st) {
    std::unique_lock lk(timerMu_);
    while (!st.stop_requested()) {
        if (checks_.empty()) {
            timerCv_.wait(lk, st, [this] { return !checks_.empty(); });
            continue;
        }
        auto first = std::min_element(checks_.begin(), checks_.end());
        auto [due, registrationsAtStart] = *first;
        if (std::chrono::steady_clock::now() < due) {
            const std::size_t pending = checks_.size();
            timerCv_.wait_until(lk, st, due, [&] { return checks_.size() != pending; });
            continue;
        }
        checks_.erase(first);
        lk.unlock();
        shutdownIfZeroConnected(registrationsAtStart);
        lk.lock();
    }
}

void WsApp::shutdownIfZeroConnected(std::uint64_t registrationsAtStart) {
    bool quietSinceStart = false;
    {
        std::shared_lock lk(clientMutex_);
        quietSinceStart = clients_.empty() && registrations_ == registrationsAtStart;
    }
    if (quietSinceStart) {
        core::Log("No more clients connected. Shutting down...");
        options_.exit(0);
        return;
    }
    core::Log("Shutting down cancel");
}

}  // namespace relay
