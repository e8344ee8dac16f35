// The events worker: long-polls the Chaturbate Events API with the
// credentials in hand, follows the API's nextUrl cursor and hands each event's
// decoded object to the handlers registered for its method, in order.
//
// Threads: handlers are registered during assembly, before Run starts; Run,
// every handler, the broadcast statistics and Close then run on the worker's
// own thread, one event after another, so broadcastStart_ and tipsAmount_
// need no lock. The credentials provider has its own lock. A report is built
// there too, but sent from a thread of its own, so that a slow account
// service never holds up polling; reports go out in order, one at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/Result.h"
#include "events/CredsProvider.h"
#include "events/EventsRecords.h"

namespace net {
class HttpClient;
}
namespace account {
class QuorvelApp;
class Client;
struct BroadcastStats;
}  // namespace account

namespace events {

class ChatrubateWorker;

// Every handler takes its own copy of the decoded object and the worker.
template <class Object>
using Handler = std::function<void(Object, ChatrubateWorker&)>;

// The twelve handler lists. Registration appends; nothing is ever removed.
struct EventHandlers {
    std::vector<Handler<TipObject>> Tip;
    std::vector<Handler<UserActionObject>> BroadcastStart;
    std::vector<Handler<UserActionObject>> BroadcastStop;
    std::vector<Handler<UserActionObject>> UserEnter;
    std::vector<Handler<UserActionObject>> UserLeave;
    std::vector<Handler<UserActionObject>> Unfollow;
    std::vector<Handler<UserActionObject>> Follow;
    std::vector<Handler<UserActionObject>> FanClubJoin;
    std::vector<Handler<MediaPurchaseObject>> MediaPurchase;
    std::vector<Handler<ChatMessageObject>> ChatMessage;
    std::vector<Handler<ChatMessageObject>> PrivateChatMessage;
    std::vector<Handler<RoomSubjectChangeObject>> RoomSubjectChange;
};

// What the worker needs besides its two collaborators. Production uses the
// defaults; tests shorten the waits and replace the clock.
struct WorkerOptions {
    std::string eventsApiUrl{kDefaultEventsApiUrl};
    std::shared_ptr<const account::Client> accountClient;  // delivers the statistics
    std::chrono::milliseconds configWait{15000};     // no usable credentials
    std::chrono::milliseconds failWait{5000};        // a failed poll
    std::chrono::milliseconds batchPause{500};       // between successful polls
    // Whole-poll limit, far beyond the API's 10-second long poll, so that a
    // server that stops answering is given up on and polled again.
    std::chrono::milliseconds pollLimit{120000};
    std::function<std::chrono::steady_clock::time_point()> now;  // empty: steady_clock::now
    // Runs "system_profiler SPHardwareDataType" (empty: search PATH).
    std::function<core::Result<std::string>()> hardwareProfile;
};

// What the polling loop is doing, for the status route. Never holds the token.
struct PollStatus {
    enum class State {
        NoCredentials,  // no usable credentials so far
        Polling,        // credentials in hand; the last poll (if any) was answered
        Failing,        // the last poll failed
    };
    State state = State::NoCredentials;
    std::optional<std::string> username;  // of the credentials being polled
    std::optional<std::string> lastError;  // why the last poll or credential read failed
    std::optional<std::chrono::system_clock::time_point> lastAnswerAt;  // last answered poll
};
// "no-credentials", "polling", "failing".
const char* StateName(PollStatus::State s);

struct FetchResult {
    std::string NextUrl;
    std::vector<Event> Events;
};

class ChatrubateWorker {
public:
    // `http` is the program's one outbound client; the worker polls through it.
    ChatrubateWorker(std::shared_ptr<ICredsProvider> cr, std::shared_ptr<account::QuorvelApp> quorvelApp,
                     std::shared_ptr<net::HttpClient> http, WorkerOptions opts);
    ChatrubateWorker(const ChatrubateWorker&) = delete;
    ChatrubateWorker& operator=(const ChatrubateWorker&) = delete;

    void OnTip(Handler<TipObject> h);
    void OnBroadcastStart(Handler<UserActionObject> h);
    void OnBroadcastStop(Handler<UserActionObject> h);

    // The polling loop; returns only after `stop` is requested.
    void Run(std::stop_token stop);
    // One poll of `url`. A stop request aborts it at once.
    core::Result<FetchResult> FetchEvents(std::stop_token stop, const std::string& url);
    // Decodes one answer body of the Events API into its events and next URL.
    static core::Result<FetchResult> DecodeBatch(std::string_view body);
    // Hands one event to the handlers of its method, as the polling loop
    // does; on the thread that would run Run, or while it does not run.
    void HandleEvent(const Event& e) { handleEvent(e); }
    // Reports the running broadcast's statistics, if one is recorded, and
    // waits until every report handed to the sender has been sent.
    core::Status Close();
    // Builds the running broadcast's statistics and resets the counters.
    core::Result<account::BroadcastStats> GetBroadcastStats();

    // Read-only views for tests.
    std::int64_t TipsAmount() const { return tipsAmount_; }
    bool BroadcastRunning() const { return broadcastStart_.has_value(); }
    // A copy of the loop's state; safe to call from any thread.
    PollStatus Status() const;

private:
    friend void StartTimeCountOnBroadcastStartEvent(UserActionObject action, ChatrubateWorker& w);
    friend void CountTips(TipObject tip, ChatrubateWorker& w);
    friend void SendStatsOnBroadcastStopEvent(UserActionObject action, ChatrubateWorker& w);

    void handleEvent(const Event& e);
    // Decodes the event's object and calls the handlers of one list in order.
    template <auto List>
    void dispatch(const Event& e);
    using MethodTable = std::map<std::string, void (ChatrubateWorker::*)(const Event&), std::less<>>;
    static const MethodTable& methods();
    // One poll; a 400 answer whose body still names a next URL leaves it in *staleNext.
    core::Result<FetchResult> fetch(std::stop_token stop, const std::string& url, std::string* staleNext);
    std::string firstUrl(const Creds& c) const;
    std::chrono::steady_clock::time_point now() const;
    // Builds the statistics and hands them, with the account authorisation,
    // to the sender.
    core::Status reportStats();

    std::shared_ptr<ICredsProvider> cr_;
    EventHandlers handlers_;
    std::shared_ptr<account::QuorvelApp> quorvelApp_;
    std::shared_ptr<net::HttpClient> http_;
    std::optional<std::chrono::steady_clock::time_point> broadcastStart_;  // empty: none recorded
    std::int64_t tipsAmount_ = 0;
    WorkerOptions opts_;

    // Written by the loop, read by request threads.
    mutable std::mutex statusMu_;
    PollStatus status_;
    template <class Fn>
    void updateStatus(Fn fn) {
        std::lock_guard lk(statusMu_);
        fn(status_);
    }

    // Sends the latest report once the one before it is done. Touched only
    // by the thread that runs the handlers and Close; last, so that it is
    // joined before the rest goes away.
    std::jthread sender_;
};

// Registers the statistics handlers (tip counter first in the Tip list).
std::shared_ptr<ChatrubateWorker> NewChatrubateWorker(std::shared_ptr<ICredsProvider> cr,
                                                      std::shared_ptr<account::QuorvelApp> quorvelApp,
                                                      std::shared_ptr<net::HttpClient> http,
                                                      WorkerOptions opts = {});

// The statistics handlers (registered by NewChatrubateWorker).
void StartTimeCountOnBroadcastStartEvent(UserActionObject action, ChatrubateWorker& w);
void CountTips(TipObject tip, ChatrubateWorker& w);
void SendStatsOnBroadcastStopEvent(UserActionObject action, ChatrubateWorker& w);

}  // namespace events
