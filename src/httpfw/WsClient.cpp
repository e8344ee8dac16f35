/*
 * Runs one client WebSocket connection on an I/O thread of its own and reports to the caller
 * through handlers called on that thread. Dialling goes through resolve, connect and handshake,
 * then a read loop delivers messages one by one while an outbox sends queued texts in order. A
 * failed dial or read leads to one shared ending, which closes the socket, wakes a waiting stop
 * and reports the reason. Stopping sends what is queued, then a close frame, waits for a bounded
 * time and joins the thread.
 */
#include "httpfw/WsClient.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace httpfw {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// How long a stop waits beyond the close limit for the socket to end, and
// then for the I/O thread to run out of work before its loop is stopped.
constexpr std::chrono::milliseconds kEndGrace{500};
constexpr std::chrono::milliseconds kStopGrace{200};

class CloseCategoryImpl final : public std::error_category {
public:
    const char* name() const noexcept override { return "websocket close"; }
    std::string message(int code) const override { return "close " + std::to_string(code); }
};

// The cast matters: std::tolower is undefined for a negative char. Library messages follow a
// prefix and a colon here, hence the small first letter.
std::string LowerFirst(std::string s) {
    if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
    return s;
}

}  // namespace

// Error categories compare by address, so everyone must get this one instance.
const std::error_category& WsCloseCategory() {
    static const CloseCategoryImpl cat;
    return cat;
}

// All socket work runs on `ioc` on the connection's own thread; the other
// threads post to it.
struct WsClient::Impl {
    Impl(WsClientOptions o, WsClientHandlers h)
        : opts(o), handlers(std::move(h)), ws(ioc), resolver(ioc), dialTimer(ioc), closeTimer(ioc) {}

    WsClientOptions opts;
    WsClientHandlers handlers;
    // Declared before the socket, resolver and timers, which are built on it and must be destroyed
    // before it.
    asio::io_context ioc;
    websocket::stream<beast::tcp_stream> ws;
    tcp::resolver resolver;
    asio::steady_timer dialTimer;
    asio::steady_timer closeTimer;
    beast::flat_buffer buf;
    std::string host, port, hostPort, path;
    std::thread thread;
    std::future<void> ioDone;  // ready once the I/O thread's run() has returned
    std::once_flag stopOnce;

    // I/O thread only.
    bool dialExpired = false;
    bool dropped = false;
    // While a message is being written it stays at the front, since the write reads from that
    // string.
    std::deque<std::string> outbox;
    // Also true while the close frame is going out.
    bool writing = false;
    // A close is wanted, but waits for the outbox to drain; `closeSent` marks the point after
    // which texts are discarded.
    bool closeQueued = false;
    bool closeSent = false;
    std::optional<core::Error> writeError;

    std::mutex mu;  // guards ended
    std::condition_variable cv;
    bool ended = false;

    // ---- dialling ----
    void start() {
        dialTimer.expires_after(opts.dial);
        dialTimer.async_wait([this](beast::error_code ec) {
            if (ec) return;
            // Set before the cancellations below, so that the aborted step reports a timeout
            // through dialError() and not a cancelled operation.
            dialExpired = true;
            resolver.cancel();
            beast::get_lowest_layer(ws).close();
        });
        resolver.async_resolve(host, port, [this](beast::error_code ec, tcp::resolver::results_type results) {
            if (ec) return end(dialError(ec));
            beast::get_lowest_layer(ws).async_connect(results, [this](beast::error_code cec, const tcp::endpoint&) {
                if (cec) return end(dialError(cec));
                websocket::stream_base::timeout t{};
                // The library's own timeouts are off: `dialTimer` already covers the handshake,
                // and a quiet connection may stay open.
                t.handshake_timeout = websocket::stream_base::none();
                t.idle_timeout = websocket::stream_base::none();
                t.keep_alive_pings = false;
                ws.set_option(t);
                ws.read_message_max(opts.maxMessage);
                ws.async_handshake(hostPort, path, [this](beast::error_code hec) {
                    if (hec) return end(dialError(hec));
                    dialTimer.cancel();
                    // Called before the first read is started, so no message can be delivered
                    // ahead of it.
                    if (handlers.onOpen) handlers.onOpen();
                    readLoop();
                });
            });
        });
    }

    core::Error dialError(beast::error_code ec) const {
        if (dialExpired) return core::Error("dial ws://" + hostPort + ": i/o timeout");
        return core::Error("dial ws://" + hostPort + ": " + LowerFirst(ec.message()), ec);
    }

    // ---- connected ----
    core::Error readError(beast::error_code ec) {
        // A failed write closes the socket, and the read then fails as a consequence; the write
        // error is the real cause.
        if (writeError) return *writeError;
        if (ec == websocket::error::closed) {
            const auto& r = ws.reason();
            std::string text = "websocket: close " + std::to_string(r.code);
            if (!r.reason.empty()) text += ": " + std::string(r.reason.data(), r.reason.size());
            // The peer's close code travels as the error value: a close with 1001 gives the text
            // "websocket: close 1001" and value 1001 in WsCloseCategory().
            return core::Error(text, std::error_code(static_cast<int>(r.code), WsCloseCategory()));
        }
        return core::Error("websocket: " + LowerFirst(ec.message()), ec);
    }

    void readLoop() {
        ws.async_read(buf, [this](beast::error_code ec, std::size_t) {
            if (ec) return end(readError(ec));
            if (handlers.onMessage) {
                // The view points into `buf`, which is emptied right after the call, so a handler
                // must copy what it wants to keep. The next read starts after the handler returns,
                // and a slow handler holds up writes and timers too.
                handlers.onMessage(std::string_view(static_cast<const char*>(buf.data().data()), buf.size()),
                                   ws.got_text());
            }
            buf.consume(buf.size());
            readLoop();
        });
    }

    void dropSocket() {
        beast::error_code ignored;
        beast::get_lowest_layer(ws).socket().close(ignored);
    }

    // May be reached more than once; the clean-up can be repeated, and `ended` lets just the first
    // reason through to onEnd. The lock is released before that call, so the handler does not run
    // under `mu`.
    void end(core::Error why) {
        dialTimer.cancel();
        closeTimer.cancel();
        dropSocket();
        outbox.clear();
        {
            std::lock_guard lk(mu);
            if (ended) return;
            ended = true;
        }
        cv.notify_all();
        if (handlers.onEnd) handlers.onEnd(std::move(why));
    }

    void enqueue(std::string text) {
        outbox.push_back(std::move(text));
        doWrite();
    }

    // Starts the next write if none is in flight; the stream allows one at a time. Each completion
    // calls it again: with A and B queued and a stop requested, it writes A, then B, then the
    // close frame.
    void doWrite() {
        if (writing) return;
        if (closeSent || dropped) {
            outbox.clear();
            return;
        }
        if (!outbox.empty()) {
            writing = true;
            ws.text(true);
            ws.async_write(asio::buffer(outbox.front()), [this](beast::error_code ec, std::size_t) {
                writing = false;
                // end() may have emptied the outbox while this write was in flight.
                if (!outbox.empty()) outbox.pop_front();
                if (ec) {
                    // The read loop sees the broken socket and ends the connection.
                    if (!writeError) writeError = core::Error("websocket: " + LowerFirst(ec.message()), ec);
                    dropSocket();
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
                if (ec) dropSocket();
            });
        }
    }

    // ---- caller side ----
    void stop() {
        // Stop() and the destructor both come here; a second caller returns once the first has
        // finished. It must not be called from a handler, because it joins the thread that
        // handlers run on.
        std::call_once(stopOnce, [this] {
            if (!thread.joinable()) return;
            const std::chrono::milliseconds limit = opts.closeLimit;
            asio::post(ioc, [this, limit] {
                {
                    std::lock_guard lk(mu);
                    if (ended) return;
                }
                if (dropped) return;
                closeQueued = true;
                closeTimer.expires_after(limit);
                // Bounds the close handshake: a peer that does not answer has its connection
                // closed, which makes the pending read fail and reach end().
                closeTimer.async_wait([this](beast::error_code ec) {
                    if (ec) return;
                    beast::get_lowest_layer(ws).close();
                });
                doWrite();
            });
            {
                std::unique_lock lk(mu);
                // With a close limit of 2000 ms this waits at most 2500 ms. The predicate also
                // covers a connection that ended before the wait began.
                cv.wait_for(lk, limit + kEndGrace, [this] { return ended; });
            }
            // Whatever waits on the socket or a timer ends with an error once
            // they are gone, so the I/O thread runs out of work.
            asio::post(ioc, [this] {
                resolver.cancel();
                dialTimer.cancel();
                closeTimer.cancel();
                dropSocket();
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

WsClient::WsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Handlers on the I/O thread use a plain pointer to the Impl, so the thread must be joined before
// `impl_` is freed.
WsClient::~WsClient() { impl_->stop(); }

std::unique_ptr<WsClient> WsClient::New(WsClientOptions options, WsClientHandlers handlers) {
    return std::unique_ptr<WsClient>(new WsClient(std::make_unique<Impl>(options, std::move(handlers))));
}

void WsClient::Dial(std::string_view hostPort, std::string path) {
    Impl& im = *impl_;
    if (im.thread.joinable()) return;
    im.hostPort = std::string(hostPort);
    im.path = path.empty() ? "/" : std::move(path);
    std::string_view h = hostPort, p = "80";
    // The last colon splits off the port unless a "]" follows it: "[::1]:9000" gives "::1" and
    // "9000", while in "[::1]" the colon belongs to the address and the port stays "80".
    if (auto colon = hostPort.rfind(':'); colon != std::string_view::npos && hostPort.find(']', colon) == std::string_view::npos) {
        h = hostPort.substr(0, colon);
        p = hostPort.substr(colon + 1);
    }
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    im.host = std::string(h);
    im.port = std::string(p);

    // Posted before the thread starts, because run() returns at once when it finds no work.
    asio::post(im.ioc, [&im] { im.start(); });
    // A std::thread cannot be joined with a time limit; the future lets stop() wait for run() to
    // return for a bounded time first.
    std::promise<void> done;
    im.ioDone = done.get_future();
    im.thread = std::thread([&im, done = std::move(done)]() mutable {
        im.ioc.run();
        done.set_value();
    });
}

// Returns without waiting for the write; a failure shows up later as the reason given to onEnd.
void WsClient::Send(std::string text) {
    asio::post(impl_->ioc, [&im = *impl_, t = std::move(text)]() mutable { im.enqueue(std::move(t)); });
}

// Ends the connection without a close frame. The flag makes doWrite() discard queued texts and
// keeps a later stop from starting a close handshake.
void WsClient::Drop() {
    asio::post(impl_->ioc, [&im = *impl_] {
        im.dropped = true;
        im.dropSocket();
    });
}

void WsClient::Stop() { impl_->stop(); }

}  // namespace httpfw
