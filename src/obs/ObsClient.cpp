#include "obs/ObsClient.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "core/JsonText.h"

namespace obs {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr std::int64_t kEventSubscriptionsAll = 2047;
constexpr std::size_t kMaxMessage = 64u * 1024u * 1024u;  // screenshots travel as one text
constexpr std::chrono::milliseconds kCloseLimit{2000};
// Callers that may wait for their turn on one connection; more fail at once.
constexpr std::size_t kMaxWaitingForTurn = 7;
// How long a disconnect waits for the I/O thread to run out of work before it
// stops the thread's loop.
constexpr std::chrono::milliseconds kStopGrace{200};

class CloseCategoryImpl final : public std::error_category {
public:
    const char* name() const noexcept override { return "websocket close"; }
    std::string message(int code) const override { return "close " + std::to_string(code); }
};

std::string Base64(const unsigned char* data, std::size_t n) {
    std::string out(4 * ((n + 2) / 3), '\0');
    int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
    out.resize(static_cast<std::size_t>(std::max(len, 0)));
    return out;
}

std::string Sha256Base64(std::string_view s) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), digest);
    return Base64(digest, sizeof digest);
}

std::string LowerFirst(std::string s) {
    if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
    return s;
}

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

const std::error_category& CloseCodeCategory() {
    static const CloseCategoryImpl cat;
    return cat;
}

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

std::string AuthenticationString(std::string_view password, std::string_view salt,
                                 std::string_view challenge) {
    std::string secret = Sha256Base64(std::string(password) + std::string(salt));
    return Sha256Base64(secret + std::string(challenge));
}

// All socket work runs on `ioc` on the connection's own thread; callers post
// to it and wait on `cv` for the outcome.
struct Client::Impl {
    explicit Impl(ClientLimits l)
        : limits(l), ws(ioc), resolver(ioc), dialTimer(ioc), handshakeTimer(ioc), closeTimer(ioc) {}

    ClientLimits limits;
    asio::io_context ioc;
    websocket::stream<beast::tcp_stream> ws;
    tcp::resolver resolver;
    asio::steady_timer dialTimer;
    asio::steady_timer handshakeTimer;
    asio::steady_timer closeTimer;
    beast::flat_buffer buf;
    std::string host, port, hostPort;
    std::string password;  // only until Identify is built
    std::thread thread;

    // I/O thread only.
    std::promise<core::Status> handshakeDone;
    bool handshakeReported = false;
    bool dialExpired = false;
    bool handshakeExpired = false;
    std::deque<std::string> outbox;
    bool writing = false;
    bool closeQueued = false;
    bool closeSent = false;

    struct Answer {
        long long code = 0;
        std::string comment;
        std::string data;
    };
    mutable std::mutex mu;  // guards closed, ended, pendingId, answer
    std::condition_variable cv;
    bool closed = false;  // no more requests are accepted
    bool ended = false;   // the socket is done (read loop finished or handshake failed)
    std::string pendingId;
    std::optional<Answer> answer;

    // One request in flight per connection. A caller waits for its turn
    // only until its own time limit, and only while few others wait:
    // callers of an OBS that has stopped answering must not pile up, each
    // holding a thread of its own.
    std::timed_mutex requestMu;
    std::atomic<std::size_t> waitingForTurn{0};
    std::once_flag stopOnce;
    std::future<void> ioDone;  // ready once the I/O thread's run() has returned

    // ---- handshake (I/O thread) ----
    void start() {
        dialTimer.expires_after(limits.dial);
        dialTimer.async_wait([this](beast::error_code ec) {
            if (ec) return;
            dialExpired = true;
            resolver.cancel();
            beast::get_lowest_layer(ws).close();
        });
        resolver.async_resolve(host, port, [this](beast::error_code ec, tcp::resolver::results_type results) {
            if (ec) return fail(dialError(ec));
            beast::get_lowest_layer(ws).async_connect(
                results, [this](beast::error_code cec, const tcp::endpoint&) {
                    if (cec) return fail(dialError(cec));
                    websocket::stream_base::timeout t{};
                    t.handshake_timeout = websocket::stream_base::none();
                    t.idle_timeout = websocket::stream_base::none();
                    t.keep_alive_pings = false;
                    ws.set_option(t);
                    ws.read_message_max(kMaxMessage);
                    ws.async_handshake(hostPort, "/", [this](beast::error_code hec) {
                        if (hec) return fail(dialError(hec));
                        dialTimer.cancel();
                        handshakeTimer.expires_after(limits.handshake);
                        handshakeTimer.async_wait([this](beast::error_code tec) {
                            if (tec) return;
                            handshakeExpired = true;
                            beast::get_lowest_layer(ws).close();
                        });
                        readHello();
                    });
                });
        });
    }

    core::Error dialError(beast::error_code ec) const {
        if (dialExpired) return core::Error("dial ws://" + hostPort + ": i/o timeout");
        return core::Error("dial ws://" + hostPort + ": " + LowerFirst(ec.message()), ec);
    }

    core::Error handshakeError(beast::error_code ec) {
        if (handshakeExpired) return timeoutError();
        if (ec == websocket::error::closed) {
            const auto& r = ws.reason();
            std::string text = "websocket: close " + std::to_string(r.code);
            if (!r.reason.empty()) text += ": " + std::string(r.reason.data(), r.reason.size());
            return core::Error(text, std::error_code(static_cast<int>(r.code), CloseCodeCategory()));
        }
        return core::Error("websocket: " + LowerFirst(ec.message()), ec);
    }

    core::Error timeoutError() const {
        return core::Error("timeout waiting for authentication: " + std::to_string(limits.handshake.count()) +
                           "ms");
    }

    void report(core::Status st) {
        if (handshakeReported) return;
        handshakeReported = true;
        handshakeDone.set_value(std::move(st));
    }

    void fail(core::Error e) {
        dialTimer.cancel();
        handshakeTimer.cancel();
        beast::error_code ignored;
        beast::get_lowest_layer(ws).socket().close(ignored);
        {
            std::lock_guard lk(mu);
            closed = true;
            ended = true;
        }
        cv.notify_all();
        report(std::move(e));
    }

    // Reads one text message as a parsed document; binary frames give none.
    std::optional<core::json::Document> takeMessage() {
        std::string text = beast::buffers_to_string(buf.data());
        buf.consume(buf.size());
        if (!ws.got_text()) return std::nullopt;
        auto doc = core::json::Document::Parse(text);
        if (!doc) return std::nullopt;
        return std::move(*doc);
    }

    void readHello() {
        ws.async_read(buf, [this](beast::error_code ec, std::size_t) {
            if (ec) return fail(handshakeError(ec));
            auto doc = takeMessage();
            core::json::Node root = doc ? doc->Root() : core::json::Node{};
            auto op = NumberOf(root.Valid() ? root.Find("op") : core::json::Node{});
            core::json::Node d = root.Valid() ? root.Find("d") : core::json::Node{};
            if (!op || *op != 0 || !d.Valid() || d.GetKind() != core::json::Kind::Object)
                return fail(core::Error("websocket: expected Hello from server"));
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
                w.Key("authentication");
                w.String(AuthenticationString(password, StringOf(auth.Find("salt")),
                                              StringOf(auth.Find("challenge"))));
            }
            w.Key("eventSubscriptions");
            w.Int(kEventSubscriptionsAll);
            w.EndObject();
            w.EndObject();
            password.clear();
            outbox.push_back(std::move(identify));
            ws.text(true);
            ws.async_write(asio::buffer(outbox.front()), [this](beast::error_code wec, std::size_t) {
                outbox.pop_front();
                if (wec) return fail(handshakeError(wec));
                readIdentified();
            });
        });
    }

    void readIdentified() {
        ws.async_read(buf, [this](beast::error_code ec, std::size_t) {
            if (ec) return fail(handshakeError(ec));
            auto doc = takeMessage();
            auto op = doc ? NumberOf(doc->Root().Find("op")) : std::nullopt;
            if (!op || *op != 2) return readIdentified();
            if (handshakeExpired) return fail(timeoutError());
            handshakeTimer.cancel();
            report(core::Ok());
            readLoop();
        });
    }

    // ---- connected (I/O thread) ----
    void readLoop() {
        ws.async_read(buf, [this](beast::error_code ec, std::size_t) {
            if (ec) return endOfSocket();
            // Only answers matter here; events, which may come in floods,
            // are dropped without being parsed.
            std::string_view text(static_cast<const char*>(buf.data().data()), buf.size());
            if (!ws.got_text() || text.find("\"requestStatus\"") == std::string_view::npos) {
                buf.consume(buf.size());
                return readLoop();
            }
            if (auto doc = takeMessage()) deliver(doc->Root());
            readLoop();
        });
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

    void endOfSocket() {
        closeTimer.cancel();
        beast::error_code ignored;
        beast::get_lowest_layer(ws).socket().close(ignored);
        outbox.clear();
        {
            std::lock_guard lk(mu);
            closed = true;
            ended = true;
        }
        cv.notify_all();
    }

    void enqueue(std::string text) {
        outbox.push_back(std::move(text));
        doWrite();
    }

    void doWrite() {
        if (writing) return;
        if (closeSent) {
            outbox.clear();
            return;
        }
        if (!outbox.empty()) {
            writing = true;
            ws.text(true);
            ws.async_write(asio::buffer(outbox.front()), [this](beast::error_code ec, std::size_t) {
                writing = false;
                if (!outbox.empty()) outbox.pop_front();
                if (ec) {
                    // The read loop sees the broken socket and ends the connection.
                    beast::error_code ignored;
                    beast::get_lowest_layer(ws).socket().close(ignored);
                    return;
                }
                doWrite();
            });
            return;
        }
        if (closeQueued) {
            closeSent = true;
            writing = true;
            ws.async_close(websocket::close_code::normal, [this](beast::error_code ec) {
                writing = false;
                if (ec) {
                    beast::error_code ignored;
                    beast::get_lowest_layer(ws).socket().close(ignored);
                }
            });
        }
    }

    // ---- caller side ----
    void stop() {
        std::call_once(stopOnce, [this] {
            {
                std::lock_guard lk(mu);
                closed = true;
            }
            cv.notify_all();
            if (!thread.joinable()) return;
            std::chrono::milliseconds limit = std::min(limits.request, kCloseLimit);
            asio::post(ioc, [this, limit] {
                {
                    std::lock_guard lk(mu);
                    if (ended) return;
                }
                closeQueued = true;
                closeTimer.expires_after(limit);
                closeTimer.async_wait([this](beast::error_code ec) {
                    if (ec) return;
                    beast::get_lowest_layer(ws).close();
                });
                doWrite();
            });
            {
                std::unique_lock lk(mu);
                cv.wait_for(lk, limit + std::chrono::milliseconds(500), [this] { return ended; });
            }
            // Whatever waits on the socket or a timer ends with an error once
            // they are gone, so the I/O thread runs out of work.
            asio::post(ioc, [this] {
                beast::error_code ignored;
                resolver.cancel();
                dialTimer.cancel();
                handshakeTimer.cancel();
                closeTimer.cancel();
                beast::get_lowest_layer(ws).socket().close(ignored);
            });
            // Not always: a read that met a bad frame while the close frame
            // was going out waits for the write side, which the close holds
            // while it waits for the read side. Neither waits on the socket,
            // so nothing ends them; the I/O context is stopped instead (its
            // destruction drops them).
            if (ioDone.wait_for(kStopGrace) != std::future_status::ready) ioc.stop();
            thread.join();
        });
    }
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Client::~Client() { impl_->stop(); }

core::Result<std::shared_ptr<Client>> Client::Connect(std::string_view hostPort, std::string_view password,
                                                      ClientLimits limits) {
    auto impl = std::make_unique<Impl>(limits);
    impl->hostPort = std::string(hostPort);
    std::string_view h = hostPort, p = "80";
    if (auto colon = hostPort.rfind(':'); colon != std::string_view::npos) {
        h = hostPort.substr(0, colon);
        p = hostPort.substr(colon + 1);
    }
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    impl->host = std::string(h);
    impl->port = std::string(p);
    impl->password = std::string(password);

    auto done = impl->handshakeDone.get_future();
    Impl* raw = impl.get();
    asio::post(raw->ioc, [raw] { raw->start(); });
    std::promise<void> ioDone;
    raw->ioDone = ioDone.get_future();
    raw->thread = std::thread([raw, done = std::move(ioDone)]() mutable {
        raw->ioc.run();
        done.set_value();
    });

    // The timers on the I/O thread bound the wait; the margin only guards
    // against a handler that never runs.
    auto guard = limits.dial + limits.handshake + std::chrono::milliseconds(2000);
    if (done.wait_for(guard) != std::future_status::ready) {
        raw->stop();
        return raw->timeoutError();
    }
    core::Status st = done.get();
    if (!st) {
        raw->stop();
        return st.error();
    }
    return std::shared_ptr<Client>(new Client(std::move(impl)));
}

core::Result<std::string> Client::Request(std::string_view requestType, std::string_view requestData) {
    Impl& im = *impl_;
    const auto deadline = std::chrono::steady_clock::now() + im.limits.request;
    const std::string prefix = "request " + std::string(requestType) + ": ";
    auto timeout = [&] { return core::Error(prefix + "timeout waiting for response from server"); };
    std::unique_lock one(im.requestMu, std::defer_lock);
    if (!one.try_lock()) {
        // The turn is taken. Behind this many waiting callers, one more
        // would run out of time as well: it fails at once.
        if (im.waitingForTurn.fetch_add(1) >= kMaxWaitingForTurn) {
            im.waitingForTurn.fetch_sub(1);
            return timeout();
        }
        bool got = one.try_lock_until(deadline);
        im.waitingForTurn.fetch_sub(1);
        if (!got) return timeout();
    }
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
    asio::post(im.ioc, [&im, m = std::move(msg)]() mutable { im.enqueue(std::move(m)); });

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
        return timeout();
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
