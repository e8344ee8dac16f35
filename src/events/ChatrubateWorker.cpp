#include "events/ChatrubateWorker.h"

#include <map>
#include <optional>
#include <thread>
#include <utility>

#include "account/Client.h"
#include "account/QuorvelApp.h"
#include "core/JsonText.h"
#include "core/Log.h"
#include "net/HttpClient.h"

namespace events {

namespace {

// The record a handler list's handlers take.
template <class List>
struct ObjectOf;
template <class Object>
struct ObjectOf<std::vector<Handler<Object>>> {
    using type = Object;
};

constexpr int kLongPollTimeout = 10;

bool IsHttpUrl(std::string_view u) {
    auto hasHost = [&](std::string_view scheme) {
        return u.size() > scheme.size() && u.substr(0, scheme.size()) == scheme &&
               u.find_first_of("/?#", scheme.size()) != scheme.size();
    };
    return hasHost("http://") || hasHost("https://");
}

}  // namespace

ChatrubateWorker::ChatrubateWorker(std::shared_ptr<ICredsProvider> cr,
                                   std::shared_ptr<account::QuorvelApp> quorvelApp,
                                   std::shared_ptr<net::HttpClient> http, WorkerOptions opts)
    : cr_(std::move(cr)), quorvelApp_(std::move(quorvelApp)), http_(std::move(http)), opts_(std::move(opts)) {}

std::shared_ptr<ChatrubateWorker> NewChatrubateWorker(std::shared_ptr<ICredsProvider> cr,
                                                      std::shared_ptr<account::QuorvelApp> quorvelApp,
                                                      std::shared_ptr<net::HttpClient> http, WorkerOptions opts) {
    auto w = std::make_shared<ChatrubateWorker>(std::move(cr), std::move(quorvelApp), std::move(http),
                                                std::move(opts));
    w->OnTip(CountTips);
    w->OnBroadcastStart(StartTimeCountOnBroadcastStartEvent);
    w->OnBroadcastStop(SendStatsOnBroadcastStopEvent);
    return w;
}

void ChatrubateWorker::OnTip(Handler<TipObject> h) { handlers_.Tip.push_back(std::move(h)); }
void ChatrubateWorker::OnBroadcastStart(Handler<UserActionObject> h) {
    handlers_.BroadcastStart.push_back(std::move(h));
}
void ChatrubateWorker::OnBroadcastStop(Handler<UserActionObject> h) {
    handlers_.BroadcastStop.push_back(std::move(h));
}

std::chrono::steady_clock::time_point ChatrubateWorker::now() const {
    return opts_.now ? opts_.now() : std::chrono::steady_clock::now();
}

std::string ChatrubateWorker::firstUrl(const Creds& c) const {
    return EventsUrl(opts_.eventsApiUrl, c.Username.value_or(""), c.Token.value_or(""), kLongPollTimeout);
}

const char* StateName(PollStatus::State s) {
    switch (s) {
        case PollStatus::State::NoCredentials: return "no-credentials";
        case PollStatus::State::Polling: return "polling";
        case PollStatus::State::Failing: return "failing";
    }
    return "";
}

PollStatus ChatrubateWorker::Status() const {
    std::lock_guard lk(statusMu_);
    return status_;
}

void ChatrubateWorker::Run(std::stop_token stop) {
    std::string url;
    // Plain sleeps: neither a stop request nor a change notice shortens them;
    // both are noticed at the start of the next pass.
    auto wait = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    // Reads the credentials into a first URL; on failure logs, waits and
    // leaves `url` as it was.
    auto readCredentials = [&] {
        auto got = cr_->Get();
        if (!got.ok()) {
            core::Log("configuration still does not exists: ", got.status.error().text);
            // With a URL in hand (a file that cannot be read for now) polling
            // goes on with it.
            updateStatus([&](PollStatus& s) {
                if (url.empty()) s = PollStatus{};
                s.lastError = got.status.error().text;
            });
            wait(opts_.configWait);
            return false;
        }
        url = firstUrl(got.creds);
        updateStatus([&](PollStatus& s) { s = PollStatus{PollStatus::State::Polling, got.creds.Username, {}, {}}; });
        return true;
    };
    for (;;) {
        if (stop.stop_requested()) {
            (void)Close();
            return;
        }
        if (auto notice = cr_->Updated()->TryPop()) {
            // Removed credentials end polling: the URL in hand carries the
            // token the performer has just taken back.
            if (!notice->Username && !notice->Token) url.clear();
            (void)readCredentials();  // this pass polls nothing
            continue;
        }
        if (url.empty() && !readCredentials()) continue;

        std::string staleNext;
        auto batch = fetch(stop, url, &staleNext);
        if (!batch) {
            core::Log(batch.error().text);
            updateStatus([&](PollStatus& s) {
                s.state = PollStatus::State::Failing;
                s.lastError = batch.error().text;
            });
            // A stale cursor is answered with 400 and a fresh nextUrl in the
            // body; retrying the old URL would never succeed again.
            if (!staleNext.empty()) url = std::move(staleNext);
            wait(opts_.failWait);
            continue;
        }
        updateStatus([](PollStatus& s) {
            s.state = PollStatus::State::Polling;
            s.lastError.reset();
            s.lastAnswerAt = std::chrono::system_clock::now();
        });
        // An empty next URL, or one no request can be formed from, starts
        // over from the first URL of the credentials in hand.
        url = IsHttpUrl(batch->NextUrl) ? std::move(batch->NextUrl) : std::string();
        for (const Event& e : batch->Events) {
            handleEvent(e);
            if (stop.stop_requested()) return;
        }
        core::Logf("received events from chatrubate: %d", batch->Events.size());
        wait(opts_.batchPause);
    }
}

core::Result<FetchResult> ChatrubateWorker::FetchEvents(std::stop_token stop, const std::string& url) {
    return fetch(std::move(stop), url, nullptr);
}

core::Result<FetchResult> ChatrubateWorker::DecodeBatch(std::string_view body) {
    auto doc = core::json::Document::ParseFirst(body);
    if (!doc) return doc.error();
    ApiResponse r;
    if (auto st = core::json::DecodeNode(doc->Root(), r); !st) return st.error();
    return FetchResult{std::move(r.NextUrl), std::move(r.Events)};
}

core::Result<FetchResult> ChatrubateWorker::fetch(std::stop_token stop, const std::string& url,
                                                  std::string* staleNext) {
    net::HttpRequest req;
    req.method = "GET";
    req.url = url;
    req.displayUrl = RedactedEventsUrl(url);
    req.timeout = opts_.pollLimit;
    auto resp = http_->Send(req, std::move(stop));
    if (!resp) return resp.error();

    if (resp->status != 200) {
        if (resp->status == 400 && staleNext != nullptr) {
            auto body = DecodeBatch(resp->body);
            if (body) *staleNext = std::move(body->NextUrl);
        }
        return core::Error{core::Sprintf("bad response status: %d", resp->status)};
    }
    return DecodeBatch(resp->body);
}

template <auto List>
void ChatrubateWorker::dispatch(const Event& e) {
    const auto& list = handlers_.*List;
    typename ObjectOf<std::remove_cvref_t<decltype(list)>>::type obj{};
    auto st = core::json::DecodeDeferred(e.Object, obj);
    if (!st) {
        core::Logf("unmarshal event Tip json err: %v", st.error());
        return;
    }
    for (const auto& h : list) h(obj, *this);
    core::Log("recived action: &", core::V(obj));
}

// The dispatch table: exact, case-sensitive method names, one line each, to
// the handler list the method feeds (whose record its object is decoded into).
const ChatrubateWorker::MethodTable& ChatrubateWorker::methods() {
    static const MethodTable table{
        {"tip", &ChatrubateWorker::dispatch<&EventHandlers::Tip>},
        {"broadcastStart", &ChatrubateWorker::dispatch<&EventHandlers::BroadcastStart>},
        {"broadcastStop", &ChatrubateWorker::dispatch<&EventHandlers::BroadcastStop>},
        {"follow", &ChatrubateWorker::dispatch<&EventHandlers::Follow>},
        {"unfollow", &ChatrubateWorker::dispatch<&EventHandlers::Unfollow>},
        {"fanclubJoin", &ChatrubateWorker::dispatch<&EventHandlers::FanClubJoin>},
        {"mediaPurchase", &ChatrubateWorker::dispatch<&EventHandlers::MediaPurchase>},
        {"chatMessage", &ChatrubateWorker::dispatch<&EventHandlers::ChatMessage>},
        // Private messages arrive as "privateMessage"; the list's own name is accepted as well.
        {"privateMessage", &ChatrubateWorker::dispatch<&EventHandlers::PrivateChatMessage>},
        {"privateChatMessage", &ChatrubateWorker::dispatch<&EventHandlers::PrivateChatMessage>},
        {"userEnter", &ChatrubateWorker::dispatch<&EventHandlers::UserEnter>},
        {"userLeave", &ChatrubateWorker::dispatch<&EventHandlers::UserLeave>},
        {"roomSubjectChange", &ChatrubateWorker::dispatch<&EventHandlers::RoomSubjectChange>},
    };
    return table;
}

void ChatrubateWorker::handleEvent(const Event& e) {
    // A tip's reaction is on its way to the overlays before any of the tip's
    // lines is written; they then go out together, in their order.
    std::optional<core::HeldLines> held;
    if (e.Method == "tip") held.emplace();
    core::Log(e.Method);
    auto it = methods().find(e.Method);
    if (it == methods().end()) {
        core::Logf("received incorrect method: %s", e.Method);
        return;
    }
    (this->*(it->second))(e);
}

core::Status ChatrubateWorker::Close() {
    core::Status st = broadcastStart_ ? reportStats() : core::Ok();
    if (sender_.joinable()) sender_.join();
    return st;
}

core::Status ChatrubateWorker::reportStats() {
    auto stats = GetBroadcastStats();
    if (!stats) {
        core::Logln("Failed to get broadcast stats: ", stats.error().text);
        return stats.error();
    }
    auto header = quorvelApp_ ? quorvelApp_->GetAuthHeader()
                              : core::Result<std::string>(core::Error{"no account service"});
    if (!header) {
        core::Logln("Failed to get Quorvel Auth Header: ", header.error().text);
        return header.error();
    }
    if (!opts_.accountClient) return core::Ok();
    // Each sender first waits for the one before it, so reports keep their order.
    sender_ = std::jthread([client = opts_.accountClient, header = std::move(*header), stats = std::move(*stats),
                            before = std::move(sender_)]() mutable {
        if (before.joinable()) before.join();
        client->SendStats(header, stats);
    });
    return core::Ok();
}

}  // namespace events
