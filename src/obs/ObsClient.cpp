#include "obs/ObsClient.h"

#include <algorithm>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "core/JsonText.h"
#include "httpfw/WsClient.h"
#include "obs/Crypto.h"

namespace obs {

namespace {

constexpr std::int64_t kEventSubscriptionsAll = 2047;
constexpr std::size_t kMaxMessage = 64u * 1024u * 1024u;  // screenshots travel as one text
constexpr std::chrono::milliseconds kCloseLimit{2000};
// Callers that may wait for their turn on one connection; more fail at once.
constexpr std::size_t kMaxWaitingForTurn = 7;

// The one request turn of a connection, handed to waiting callers in the
// order they came. A plain mutex lets the caller that just released it take
// it straight back, so one busy caller could keep another waiting until its
// time limit ran out.
class RequestTurn {
public:
    // Takes the turn once the callers before it have had theirs, or false at
    // once when `maxWaiting` callers already wait. Each holder gives the turn
    // back within its own request limit, so the wait is bounded by the
    // callers ahead of it.
    bool Take(std::size_t maxWaiting) {
        std::unique_lock lk(mu_);
        if (!busy_ && queue_.empty()) {
            busy_ = true;
            return true;
        }
        if (queue_.size() >= maxWaiting) return false;
        const std::uint64_t ticket = nextTicket_++;
        queue_.push_back(ticket);
        cv_.wait(lk, [&] { return !busy_ && queue_.front() == ticket; });
        queue_.pop_front();
        busy_ = true;
        return true;
    }

    void Give() {
        {
            std::lock_guard lk(mu_);
            busy_ = false;
        }
        cv_.notify_all();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool busy_ = false;
    std::deque<std::uint64_t> queue_;  // tickets of the waiting callers, first come first
    std::uint64_t nextTicket_ = 0;
};

std::optional<long long> NumberOf(core::json::Node n) {
    if (!n.Valid()) return std::nullopt;
    switch (n.GetKind()) {
        case core::json::Kind::Int: return static_cast<long long>(n.AsInt());
        case core::json::Kind::Uint: return static_cast<long long>(n.AsUint());
        default: return std::nullopt;
    }
}

std::string StringOf(core::json::Node n) {
    if (n.Valid() && n.GetKind() == core::json::Kind::String) return std::string(n.AsString());
    return {};
}

std::string NewRequestId() {
    thread_local boost::uuids::random_generator gen;
    return boost::uuids::to_string(gen());
}

}  // namespace

const std::error_category& CloseCodeCategory() { return httpfw::WsCloseCategory(); }

std::string_view RequestStatusName(long long code) {
    switch (code) {
        case 0: return "Unknown";
        case 10: return "NoError";
        case 100: return "Success";
        case 203: return "MissingRequestType";
        case 204: return "UnknownRequestType";
        case 205: return "GenericError";
        case 206: return "UnsupportedRequestBatchExecutionType";
        case 207: return "NotReady";
        case 300: return "MissingRequestField";
        case 301: return "MissingRequestData";
        case 400: return "InvalidRequestField";
        case 401: return "InvalidRequestFieldType";
        case 402: return "RequestFieldOutOfRange";
        case 403: return "RequestFieldEmpty";
        case 404: return "TooManyRequestFields";
        case 500: return "OutputRunning";
        case 501: return "OutputNotRunning";
        case 502: return "OutputPaused";
        case 503: return "OutputNotPaused";
        case 504: return "OutputDisabled";
        case 505: return "StudioModeActive";
        case 506: return "StudioModeNotActive";
        case 600: return "ResourceNotFound";
        case 601: return "ResourceAlreadyExists";
        case 602: return "InvalidResourceType";
        case 603: return "NotEnoughResources";
        case 604: return "InvalidResourceState";
        case 605: return "InvalidInputKind";
        case 606: return "ResourceNotConfigurable";
        case 607: return "InvalidFilterKind";
        case 700: return "ResourceCreationFailed";
        case 701: return "ResourceActionFailed";
        case 702: return "RequestProcessingFailed";
        case 703: return "CannotAct";
        default: return "Unknown";
    }
}

core::Result<std::string> AuthenticationString(std::string_view password, std::string_view salt,
                                               std::string_view challenge) {
    auto secret = Sha256Base64(std::string(password) + std::string(salt));
    if (!secret) return secret.error();
    return Sha256Base64(*secret + std::string(challenge));
}

// The socket is the WebSocket client's, on its own I/O thread, where the
// handlers below run; callers wait on `cv` for the outcome.
struct Client::Impl {
    explicit Impl(ClientLimits l) : limits(l) {}

    ClientLimits limits;

    // I/O thread only (set before the dial).
    enum class Stage { Hello, Identifying, Ready } stage = Stage::Hello;
    std::string password;  // only until Identify is built

    struct Answer {
        long long code = 0;
        std::string comment;
        std::string data;
    };
    mutable std::mutex mu;  // guards what follows up to turn
    std::condition_variable cv;
    bool opened = false;  // the upgrade succeeded, at openedAt
    std::chrono::steady_clock::time_point openedAt;
    std::optional<core::Status> handshake;  // the opening handshake's outcome, once known
    bool closed = false;                    // no more requests are accepted
    std::string pendingId;
    std::optional<Answer> answer;

    // One request in flight per connection. Only a few callers may wait for
    // their turn: callers of an OBS that has stopped answering must not pile
    // up, each holding a thread of its own.
    RequestTurn turn;
    std::once_flag stopOnce;
    // Last, so that its thread, which runs the handlers below, ends first.
    std::unique_ptr<httpfw::WsClient> ws;

    core::Error timeoutError() const {
        return core::Error("timeout waiting for authentication: " + std::to_string(limits.handshake.count()) +
                           "ms");
    }

    // ---- the socket's handlers (I/O thread) ----
    void onOpen() {
        {
            std::lock_guard lk(mu);
            opened = true;
            openedAt = std::chrono::steady_clock::now();
        }
        cv.notify_all();
    }

    void onMessage(std::string_view text, bool isText) {
        if (stage == Stage::Ready) {
            // Only answers matter here; events, which may come in floods,
            // are dropped without being parsed.
            if (!isText || text.find("\"requestStatus\"") == std::string_view::npos) return;
            if (auto doc = core::json::Document::Parse(text)) deliver(doc->Root());
            return;
        }
        std::optional<core::json::Document> doc;
        if (isText) {
            if (auto parsed = core::json::Document::Parse(text)) doc = std::move(*parsed);
        }
        if (stage == Stage::Hello) return readHello(doc);
        auto op = doc ? NumberOf(doc->Root().Find("op")) : std::nullopt;
        if (!op || *op != 2) return;
        stage = Stage::Ready;
        settle(core::Ok());
    }

    void readHello(const std::optional<core::json::Document>& doc) {
        core::json::Node root = doc ? doc->Root() : core::json::Node{};
        auto op = NumberOf(root.Valid() ? root.Find("op") : core::json::Node{});
        core::json::Node d = root.Valid() ? root.Find("d") : core::json::Node{};
        if (!op || *op != 0 || !d.Valid() || d.GetKind() != core::json::Kind::Object) {
            settle(core::Error("websocket: expected Hello from server"));
            ws->Drop();
            return;
        }
        auto rpc = NumberOf(d.Find("rpcVersion"));
        std::string identify;
        core::json::Writer w(identify);
        w.BeginObject();
        w.Key("op");
        w.Int(1);
        w.Key("d");
        w.BeginObject();
        w.Key("rpcVersion");
        w.Int(rpc.value_or(1));
        core::json::Node auth = d.Find("authentication");
        if (auth.Valid() && auth.GetKind() == core::json::Kind::Object) {
            auto login = AuthenticationString(password, StringOf(auth.Find("salt")), StringOf(auth.Find("challenge")));
            if (!login) {
                settle(login.error());
                ws->Drop();
                return;
            }
            w.Key("authentication");
            w.String(*login);
        }
        w.Key("eventSubscriptions");
        w.Int(kEventSubscriptionsAll);
        w.EndObject();
        w.EndObject();
        password.clear();
        stage = Stage::Identifying;
        ws->Send(std::move(identify));
    }

    // The handshake's outcome; a failure also closes the connection.
    void settle(core::Status st) {
        {
            std::lock_guard lk(mu);
            if (!st) closed = true;
            if (!handshake) handshake = std::move(st);
        }
        cv.notify_all();
    }

    void onEnd(core::Error why) {
        {
            std::lock_guard lk(mu);
            closed = true;
            if (!handshake) handshake = std::move(why);
        }
        cv.notify_all();
    }

    // Hands a RequestResponse to the waiting caller when its requestId is the
    // one in flight; events and stray answers are dropped.
    void deliver(core::json::Node root) {
        auto op = NumberOf(root.Find("op"));
        if (!op || *op != 7) return;
        core::json::Node d = root.Find("d");
        if (!d.Valid() || d.GetKind() != core::json::Kind::Object) return;
        std::string id = StringOf(d.Find("requestId"));
        core::json::Node status = d.Find("requestStatus");
        if (!status.Valid() || status.GetKind() != core::json::Kind::Object) return;
        auto code = NumberOf(status.Find("code"));
        if (!code) return;
        Answer a;
        a.code = *code;
        a.comment = StringOf(status.Find("comment"));
        core::json::Node data = d.Find("responseData");
        a.data = (data.Valid() && data.GetKind() == core::json::Kind::Object) ? data.Text() : "{}";
        {
            std::lock_guard lk(mu);
            if (id.empty() || id != pendingId || answer) return;
            answer = std::move(a);
        }
        cv.notify_all();
    }

    // ---- caller side ----
    void stop() {
        std::call_once(stopOnce, [this] {
            {
                std::lock_guard lk(mu);
                closed = true;
            }
            cv.notify_all();
            ws->Stop();
        });
    }
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Client::~Client() { impl_->stop(); }

core::Result<std::shared_ptr<Client>> Client::Connect(std::string_view hostPort, std::string_view password,
                                                      ClientLimits limits) {
    // The login hash is made on the socket's I/O thread, which must not wait
    // for the loader: the library is loaded here. A failure shows only if OBS
    // asks for a password.
    (void)LoadCrypto();
    auto impl = std::make_unique<Impl>(limits);
    Impl* raw = impl.get();
    raw->password = std::string(password);
    httpfw::WsClientOptions options;
    options.dial = limits.dial;
    options.closeLimit = std::min(limits.request, kCloseLimit);
    options.maxMessage = kMaxMessage;
    httpfw::WsClientHandlers handlers;
    handlers.onOpen = [raw] { raw->onOpen(); };
    handlers.onMessage = [raw](std::string_view text, bool isText) { raw->onMessage(text, isText); };
    handlers.onEnd = [raw](core::Error why) { raw->onEnd(std::move(why)); };
    raw->ws = httpfw::WsClient::New(options, std::move(handlers));
    raw->ws->Dial(hostPort, "/");

    // The socket's own limit bounds the dial; the margin only guards against
    // a handler that never runs. Hello .. Identified then has its own limit.
    core::Status st = raw->timeoutError();
    {
        std::unique_lock lk(raw->mu);
        const auto guard = limits.dial + std::chrono::milliseconds(2000);
        if (raw->cv.wait_for(lk, guard, [raw] { return raw->opened || raw->handshake.has_value(); }) &&
            !raw->handshake) {
            raw->cv.wait_until(lk, raw->openedAt + limits.handshake, [raw] { return raw->handshake.has_value(); });
        }
        if (raw->handshake) st = *raw->handshake;
    }
    if (!st) {
        raw->ws->Drop();
        raw->stop();
        return st.error();
    }
    return std::shared_ptr<Client>(new Client(std::move(impl)));
}

core::Result<std::string> Client::Request(std::string_view requestType, std::string_view requestData) {
    Impl& im = *impl_;
    const std::string prefix = "request " + std::string(requestType) + ": ";
    if (!im.turn.Take(kMaxWaitingForTurn)) return core::Error(prefix + std::string(kTooManyWaiting));
    struct GiveBack {
        RequestTurn& turn;
        ~GiveBack() { turn.Give(); }
    } giveBack{im.turn};
    std::string id = NewRequestId();
    {
        std::lock_guard lk(im.mu);
        if (im.closed) return core::Error(prefix + "client already disconnected");
        im.pendingId = id;
        im.answer.reset();
    }
    std::string msg;
    core::json::Writer w(msg);
    w.BeginObject();
    w.Key("op");
    w.Int(6);
    w.Key("d");
    w.BeginObject();
    w.Key("requestType");
    w.String(requestType);
    w.Key("requestId");
    w.String(id);
    if (!requestData.empty()) {
        w.Key("requestData");
        w.Raw(requestData);
    }
    w.EndObject();
    w.EndObject();
    // The limit counts from the send, not from the wait for the turn.
    const auto deadline = std::chrono::steady_clock::now() + im.limits.request;
    im.ws->Send(std::move(msg));

    std::optional<Impl::Answer> got;
    bool closedNow = false;
    {
        std::unique_lock lk(im.mu);
        im.cv.wait_until(lk, deadline, [&] { return im.answer.has_value() || im.closed; });
        got = std::move(im.answer);
        im.answer.reset();
        im.pendingId.clear();
        closedNow = im.closed;
    }
    if (!got) {
        if (closedNow) return core::Error(prefix + "client already disconnected");
        return core::Error(prefix + "timeout waiting for response from server");
    }
    if (got->code == 100) return std::move(got->data);
    std::string text = prefix + std::string(RequestStatusName(got->code)) + " (" + std::to_string(got->code) + ")";
    if (!got->comment.empty()) text += ": " + got->comment;
    return core::Error(text);
}

void Client::Disconnect() { impl_->stop(); }

bool Client::IsClosed() const {
    std::lock_guard lk(impl_->mu);
    return impl_->closed;
}

}  // namespace obs
