// Upgraded connections: the handshake, the read loop (one message at a time,
// handled on the blocking pool) and a write queue per connection.
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/compose.hpp>
#include <boost/asio/coroutine.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "core/SysError.h"
#include "httpfw/Server.h"

namespace httpfw {

namespace websocket = beast::websocket;

namespace {

std::string CloseCodeName(int code) {
    switch (code) {
        case 1000: return "normal";
        case 1001: return "going away";
        case 1002: return "protocol error";
        case 1003: return "unsupported data";
        case 1005: return "no status";
        case 1006: return "abnormal closure";
        case 1007: return "invalid payload data";
        case 1008: return "policy violation";
        case 1009: return "message too big";
        case 1010: return "mandatory extension missing";
        case 1011: return "internal server error";
        case 1012: return "service restart";
        case 1013: return "try again later";
        case 1015: return "TLS handshake error";
        default: return "";
    }
}

std::string EndpointText(const tcp::endpoint& ep) { return ep.address().to_string() + ":" + std::to_string(ep.port()); }

}  // namespace

// The TCP stream under a WebSocket. Once the close frames have been
// exchanged (or the server has failed the connection), the library ends the
// connection through `async_teardown` below: the sending side is shut down
// and the client's own close awaited, as the library itself does, but only
// for a short grace. A client that keeps the connection open after the close
// handshake, as clients are told to until the server drops it, is then
// dropped instead of being waited for without end.
class WsTcpStream : public Stream {
public:
    explicit WsTcpStream(Stream&& s) : Stream(std::move(s)) {}
};

namespace {

constexpr auto kCloseGrace = std::chrono::seconds(1);

class GraceTeardown {
public:
    GraceTeardown(WsTcpStream& s, beast::role_type role) : s_(s), role_(role), buf_(std::make_unique<char[]>(kBuf)) {}

    template <class Self>
    void operator()(Self& self, beast::error_code ec = {}, std::size_t = 0) {
        BOOST_ASIO_CORO_REENTER(coro_) {
            s_.expires_after(kCloseGrace);
            if (role_ == beast::role_type::server) s_.socket().shutdown(tcp::socket::shutdown_send, ec);
            for (;;) {
                BOOST_ASIO_CORO_YIELD s_.async_read_some(asio::buffer(buf_.get(), kBuf), std::move(self));
                if (ec) break;
            }
            // Whatever ended the wait (the client's own close, the grace
            // running out, a broken connection), the close is complete.
            s_.close();
            self.complete(beast::error_code{});
        }
    }

private:
    static constexpr std::size_t kBuf = 512;
    WsTcpStream& s_;
    beast::role_type role_;
    std::unique_ptr<char[]> buf_;  // the op moves at each step; the buffer must not
    asio::coroutine coro_;
};

}  // namespace

// Found by argument-dependent lookup when the library tears a connection down.
template <class TeardownHandler>
void async_teardown(beast::role_type role, WsTcpStream& stream, TeardownHandler&& handler) {
    asio::async_compose<TeardownHandler, void(beast::error_code)>(GraceTeardown(stream, role), handler, stream);
}

namespace {

class WsConn : public IWebSocket, public Detachable, public std::enable_shared_from_this<WsConn> {
public:
    WsConn(App::Impl& app, Stream stream, RequestView view)
        : app_(app), serving_(app.serving), ws_(std::make_unique<WsStream>(std::move(stream))),
          timer_(std::make_unique<Timer>(ws_->get_executor())), view_(std::move(view)) {
        beast::error_code ec;
        auto& sock = beast::get_lowest_layer(*ws_).socket();
        auto local = sock.local_endpoint(ec);
        auto remote = sock.remote_endpoint(ec);
        addrText_ = EndpointText(local) + "->" + EndpointText(remote);
    }

    void Accept(http::request<http::string_body> req, WsHandler handler) {
        beast::get_lowest_layer(*ws_).expires_never();
        websocket::stream_base::timeout t{};
        t.handshake_timeout = websocket::stream_base::none();
        t.idle_timeout = websocket::stream_base::none();
        t.keep_alive_pings = false;
        ws_->set_option(t);
        websocket::permessage_deflate pmd;
        pmd.server_enable = false;
        pmd.client_enable = false;
        ws_->set_option(pmd);
        ws_->read_message_max(app_.opts.wsMaxMessage);
        ws_->auto_fragment(true);
        ws_->write_buffer_bytes(1024);
        ws_->control_callback([w = weak_from_this()](websocket::frame_type kind, beast::string_view) {
            if (kind != websocket::frame_type::close) return;
            if (auto self = w.lock()) self->OnCloseFrame();
        });
        ws_->async_accept(req, [self = shared_from_this(), h = std::move(handler)](beast::error_code ec) mutable {
            if (ec) {
                self->open_ = false;
                self->closed_ = true;
                beast::error_code ignored;
                beast::get_lowest_layer(*self->ws_).socket().close(ignored);
                return;
            }
            self->app_.Post([self, h = std::move(h)] {
                try {
                    self->cb_ = h(self);
                } catch (...) {
                    self->cb_ = {};
                }
                // The handshake's request served the handler; a connection
                // that stays open for hours keeps none of it.
                self->view_.reset();
                asio::dispatch(self->ws_->get_executor(), [self] { self->DoRead(); });
            });
        });
    }

    void Send(std::string text) override { Send(std::make_shared<const std::string>(std::move(text))); }

    void Send(std::shared_ptr<const std::string> text) override {
        if (!open_ || !text || !serving_->load()) return;
        asio::post(ws_->get_executor(), [self = shared_from_this(), t = std::move(text)]() mutable {
            self->Enqueue(std::move(t));
        });
    }

    void Close() override {
        open_ = false;
        if (!serving_->load()) return;
        asio::dispatch(ws_->get_executor(), [self = shared_from_this()] {
            self->CloseNow("read tcp " + self->addrText_ + ": use of closed network connection");
        });
    }

    bool IsOpen() const override { return open_; }

    // Called when the listener goes away (its I/O threads and the blocking
    // pool have stopped). The read loop that would have ended the connection
    // never runs again, so the callbacks are let go here: they often hold the
    // connection itself (a handler that answers on `ws`), and kept, they would
    // keep it alive for ever.
    void Detach() override {
        open_ = false;
        timer_.reset();
        ws_.reset();
        auto cb = std::move(cb_);
        cb_ = {};
    }

    const RequestView& Handshake() const override {
        static const RequestView none{Request{}};
        return view_ ? *view_ : none;
    }

private:
    // A whole-message read would reserve a full frame's worth of buffer
    // (1.5 KB) for every connection that sits waiting. The first read of a
    // message asks for a few bytes only; the rest of the message is then read
    // in the sizes its frames announce. The message limit still applies to
    // the message as a whole.
    static constexpr std::size_t kFirstReadBytes = 64;

    void DoRead() {
        if (closed_) return Finish(ReadErrorText(asio::error::operation_aborted));
        ReadSome(kFirstReadBytes);
    }

    void ReadSome(std::size_t limit) {
        ws_->async_read_some(rbuf_, limit, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return self->OnRead(ec);
            if (!self->ws_->is_message_done()) return self->ReadSome(0);  // 0: as much as the frame holds
            self->OnRead(ec);
        });
    }

    // The client's close frame has been read. The library answers it and
    // then ends the TCP connection itself (within the grace of its teardown);
    // for the application the connection is over now.
    void OnCloseFrame() {
        inCloseHandshake_ = true;
        Finish(ReadErrorText(websocket::error::closed));
    }

    void OnRead(beast::error_code ec) {
        if (ec) {
            if (inCloseHandshake_) {
                inCloseHandshake_ = false;
                CloseNow({});
            }
            return Finish(ReadErrorText(ec));
        }
        bool binary = ws_->got_binary();
        auto msg = std::make_shared<std::string>(beast::buffers_to_string(rbuf_.data()));
        // An idle connection keeps no read buffer of its own.
        rbuf_.consume(rbuf_.size());
        rbuf_.shrink_to_fit();
        app_.Post([self = shared_from_this(), msg, binary] {
            try {
                if (self->cb_.onMessage) self->cb_.onMessage(*msg, binary);
            } catch (...) {
                // The handler's failure ends neither the loop nor the process.
            }
            asio::dispatch(self->ws_->get_executor(), [self] { self->DoRead(); });
        });
    }

    std::string ReadErrorText(beast::error_code ec) const {
        if (!serverReason_.empty()) return serverReason_;
        if (ec == websocket::error::closed) {
            const auto& r = ws_->reason();
            int code = r.code == websocket::close_code::none ? 1005 : static_cast<int>(r.code);
            std::string name = CloseCodeName(code);
            std::string text = "websocket: close " + std::to_string(code);
            if (!name.empty()) text += " (" + name + ")";
            if (!r.reason.empty()) text += ": " + std::string(r.reason.c_str());
            return text;
        }
        if (ec == websocket::error::message_too_big || ec == http::error::buffer_overflow) {
            return "websocket: read limit exceeded";
        }
        if (ec == asio::error::eof || ec == http::error::end_of_stream || ec == beast::error::timeout) {
            return "unexpected EOF";
        }
        if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
            return "read tcp " + addrText_ + ": use of closed network connection";
        }
        if (ec.category() == asio::error::get_system_category()) {
            return "read tcp " + addrText_ + ": read: " + core::ErrnoText(ec.value());
        }
        return "websocket: " + ec.message();
    }

    void Finish(std::string reason) {
        if (finished_) return;
        finished_ = true;
        open_ = false;
        CloseNow(reason);
        app_.Post([self = shared_from_this(), reason = std::move(reason)] {
            auto cb = std::move(self->cb_);
            self->cb_ = {};
            if (cb.onClose) cb.onClose(core::Error(reason));
        });
    }

    void Enqueue(std::shared_ptr<const std::string> t) {
        if (closed_ || !open_) return;
        queued_ += t->size();
        if (queued_ > app_.opts.wsMaxQueuedBytes) return CloseNow("websocket: send queue limit exceeded");
        queue_.push_back(std::move(t));
        if (!writing_) StartWrite();
    }

    void StartWrite() {
        writing_ = true;
        writeStart_ = std::chrono::steady_clock::now();
        if (!timerArmed_) ArmWriteTimer(app_.opts.wsWriteLimit);
        ws_->text(true);
        ws_->async_write(asio::buffer(*queue_.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
            self->OnWrite(ec);
        });
    }

    // The write limit: one timer per connection, armed when a write starts
    // and none is armed. When it fires it closes the connection if the write
    // in flight has taken the whole limit, else re-arms for the rest of that
    // write. Writes that finish in time cost no timer operation: arming and
    // cancelling a timer per message made a broadcast to 1000 clients twice
    // as slow (the timer queue is shared by the I/O threads).
    void ArmWriteTimer(std::chrono::steady_clock::duration after) {
        timerArmed_ = true;
        timer_->expires_after(after);
        timer_->async_wait([self = shared_from_this()](beast::error_code ec) {
            self->timerArmed_ = false;
            if (ec || self->closed_ || !self->writing_) return;
            auto elapsed = std::chrono::steady_clock::now() - self->writeStart_;
            if (elapsed >= self->app_.opts.wsWriteLimit) return self->CloseNow("websocket: write time limit exceeded");
            self->ArmWriteTimer(self->app_.opts.wsWriteLimit - elapsed);
        });
    }

    void OnWrite(beast::error_code ec) {
        writing_ = false;
        // The front is the message just written (a close keeps it while its
        // write is in flight: the write may already have finished).
        queued_ -= queue_.front()->size();
        queue_.erase(queue_.begin());
        if (ec) return CloseNow("write tcp " + addrText_ + ": " + ec.message());
        if (!queue_.empty() && !closed_) StartWrite();
    }

    // Closes the TCP connection at once; the read loop then ends with `reason`.
    void CloseNow(const std::string& reason) {
        open_ = false;
        // Closing the socket now could cut off the answer to the client's
        // close frame; the library's teardown closes it shortly.
        if (closed_ || inCloseHandshake_) return;
        closed_ = true;
        if (serverReason_.empty() && !finished_) serverReason_ = reason;
        // The message being written stays until its write completes: the
        // write reads from it.
        queue_.resize(writing_ ? 1 : 0);
        queued_ = writing_ ? queue_.front()->size() : 0;
        timer_->cancel();
        beast::error_code ec;
        auto& sock = beast::get_lowest_layer(*ws_).socket();
        sock.shutdown(tcp::socket::shutdown_both, ec);
        sock.close(ec);
    }

    App::Impl& app_;
    std::shared_ptr<std::atomic<bool>> serving_;
    using WsStream = websocket::stream<WsTcpStream>;
    using Timer = asio::steady_timer::rebind_executor<Executor>::other;
    std::unique_ptr<WsStream> ws_;
    std::unique_ptr<Timer> timer_;
    beast::flat_buffer rbuf_;
    WsCallbacks cb_;
    std::atomic<bool> open_{true};
    // Below: touched only on the connection's I/O thread (its handlers never run concurrently).
    bool closed_ = false;
    bool finished_ = false;
    bool inCloseHandshake_ = false;  // the client's close frame is being answered
    bool writing_ = false;
    bool timerArmed_ = false;
    std::chrono::steady_clock::time_point writeStart_{};  // of the write in flight
    std::vector<std::shared_ptr<const std::string>> queue_;  // usually empty or one
    std::size_t queued_ = 0;
    std::string serverReason_;
    std::string addrText_;
    std::optional<RequestView> view_;  // until the handler has run
};

}  // namespace

void StartWebSocket(App::Impl& app, Stream stream, http::request<http::string_body> req,
                    RequestView view, WsHandler handler) {
    auto conn = std::make_shared<WsConn>(app, std::move(stream), std::move(view));
    {
        std::lock_guard lk(app.serverMu);
        if (app.server) app.server->Track(conn);
    }
    conn->Accept(std::move(req), std::move(handler));
}

}  // namespace httpfw
