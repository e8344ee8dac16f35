// WsApp: the WebSocket hub. It keeps the registry of connected clients and
// what each wants, answers the clients' requests (registration, screenshots),
// relays every tip to the clients registered for events, and ends the process
// when the last registered client has gone and none registers within the
// shutdown delay.
//
// Threads: each connection's messages arrive on the HTTP layer's blocking
// pool, one at a time per connection; the tip relay runs on the events
// worker's thread; delayed shutdown checks run on the hub's own timer thread.
// `clientMutex_` guards `clients_`: exclusive for every change (registration,
// clean-up with its empty test), shared for the broadcast walk and the
// shutdown check. Writes are queued by the connection itself (IWebSocket::Send
// never blocks), so the walk only posts under the shared lock and one slow
// client never holds up the others or the worker.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <utility>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "core/Json.h"
#include "core/Result.h"
#include "httpfw/Http.h"

namespace events {
class ChatrubateWorker;
struct TipObject;
}  // namespace events
namespace account {
class QuorvelApp;
}
namespace obs {
class ObsApp;
}

namespace relay {

class RecentTips;

// Every message a client sends.
struct WebsocketMessage {
    std::string Type;
};
constexpr auto JsonFields(core::json::Tag<WebsocketMessage>) {
    using core::json::Field;
    return std::tuple{Field{"type", &WebsocketMessage::Type}};
}

// The reaction sent to the clients for one tip.
struct TipData {
    std::string MoveType;       // the matched mode, "1" to "9"
    std::int64_t Duration = 0;  // the mode's reaction time, as in the tip rules
    std::int64_t Amount = 0;    // the tip's tokens
    std::string Message;        // the tip's message
};
constexpr auto JsonFields(core::json::Tag<TipData>) {
    using core::json::Field;
    return std::tuple{Field{"level", &TipData::MoveType}, Field{"reactionTime", &TipData::Duration},
                      Field{"amount", &TipData::Amount}, Field{"message", &TipData::Message}};
}

// The screenshot reply.
struct ScreenshotReply {
    std::string Screenshot;
};
constexpr auto JsonFields(core::json::Tag<ScreenshotReply>) {
    using core::json::Field;
    return std::tuple{Field{"screenshot", &ScreenshotReply::Screenshot}};
}

// One message as written on the wire: compact JSON and one line feed.
template <class T>
std::string WireMessage(const T& v) {
    std::string s = core::json::Encode(v);
    s.push_back('\n');
    return s;
}

struct WsOptions {
    // How long the registry must stay empty before the process ends.
    std::chrono::milliseconds shutdownDelay{5000};
    // Ends the process (production: at once, nothing flushed).
    std::function<void(int)> exit;
    // Where every relayed tip is recorded, matched or not (none: nowhere).
    std::shared_ptr<RecentTips> recentTips;
};

class WsApp : public std::enable_shared_from_this<WsApp> {
public:
    WsApp(std::shared_ptr<events::ChatrubateWorker> cr, std::shared_ptr<obs::ObsApp> obs,
          std::shared_ptr<account::QuorvelApp> quorvel, WsOptions options = {});
    ~WsApp();
    WsApp(const WsApp&) = delete;
    WsApp& operator=(const WsApp&) = delete;

    // Serves one accepted connection: the returned callbacks are its read
    // loop (one call per message) and the end of that loop.
    httpfw::WsCallbacks HandleConnect(std::shared_ptr<httpfw::IWebSocket> c);

    // Adds the tip relay to the end of the worker's Tip handlers.
    void Setup();

    // The reaction for a tip by the tip rules in force: the lowest mode whose
    // token amount equals the tip's tokens exactly.
    core::Result<TipData> MapTipByRules(const events::TipObject& tip);

    // The tip relay: maps the tip, records it, logs the reaction and sends
    // it to every connection registered with "wait-event".
    void RelayTip(const events::TipObject& tip);

    // Sends a reaction to every connection registered with "wait-event".
    void SendReaction(const TipData& reaction);

    // Connections present in the registry (registered either way).
    std::size_t RegisteredCount() const;
    struct Counts {
        std::size_t events = 0;  // registered with "wait-event"
        std::size_t other = 0;   // registered with "client"
    };
    Counts RegisteredCounts() const;

private:
    struct Connection;
    struct Client {
        std::shared_ptr<httpfw::IWebSocket> ws;
        bool wantsEvents = false;
    };

    void onMessage(const std::shared_ptr<Connection>& conn, std::string_view message);
    void registerClient(const std::shared_ptr<Connection>& conn, bool wantsEvents);
    // Clean-up once a connection's loop has ended: removal, the empty test
    // with the start of a shutdown check, then the close.
    void finish(const std::shared_ptr<Connection>& conn);
    // A check decides only for the registry it was started for: a client that
    // registered since then ended that quiet spell, and its own leaving
    // started a check of its own.
    void shutdownIfZeroConnected(std::uint64_t registrationsAtStart);
    void scheduleShutdownCheck();  // with clientMutex_ held
    void timerLoop(std::stop_token st);

    const std::shared_ptr<events::ChatrubateWorker> cr_;
    const std::shared_ptr<obs::ObsApp> obs_;
    const std::shared_ptr<account::QuorvelApp> quorvel_;
    const WsOptions options_;

    mutable std::shared_mutex clientMutex_;  // guards clients_ and registrations_
    std::unordered_map<const httpfw::IWebSocket*, Client> clients_;
    std::uint64_t registrations_ = 0;

    std::mutex timerMu_;  // guards checks_
    std::condition_variable_any timerCv_;
    // Pending shutdown checks: when each is due, and the registrations counted when it started.
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>> checks_;
    std::jthread timer_;  // last member: stopped and joined first
};

std::shared_ptr<WsApp> NewWebsocketApp(std::shared_ptr<events::ChatrubateWorker> cr,
                                       std::shared_ptr<obs::ObsApp> obs,
                                       std::shared_ptr<account::QuorvelApp> quorvel,
                                       WsOptions options = {});

}  // namespace relay
