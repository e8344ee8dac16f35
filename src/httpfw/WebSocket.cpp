// Upgraded connections: the handshake, the read loop (one message at a time,
// handled on the blocking pool) and a write queue per connection.
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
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
//
// Every byte the server writes to a WebSocket goes through the connection's
// own queue (see WsConn): the library's frames (pongs, its close) come in
// through `async_write_some` below, whole, behind the messages queued
// before them, so no frame is ever cut into by another.
class WsOutbox {
public:
    virtual ~WsOutbox() = default;
    // Queues a frame of the library's; an error once nothing more is written.
    virtual beast::error_code TakeFrame(std::string bytes) = 0;
    // Shuts the sending side down once every queued byte is written.
    virtual void ShutdownSendWhenWritten() = 0;
    // Nothing more is written; the socket may be closed after this.
    virtual void EndWrites() = 0;
};

class WsTcpStream : public Stream {
public:
    WsTcpStream(Stream&& s, WsOutbox& out) : Stream(std::move(s)), out_(out) {}

    WsOutbox& Outbox() { return out_; }

    template <class ConstBufferSequence, class WriteHandler>
    auto async_write_some(const ConstBufferSequence& buffers, WriteHandler&& handler) {
        return asio::async_initiate<WriteHandler, void(beast::error_code, std::size_t)>(
            [this](auto h, const ConstBufferSequence& b) {
                std::string bytes(asio::buffer_size(b), '\0');
                asio::buffer_copy(asio::buffer(bytes), b);
                const std::size_t n = bytes.size();
                beast::error_code ec = out_.TakeFrame(std::move(bytes));
                auto ex = asio::get_associated_executor(h, get_executor());
                asio::post(ex, beast::bind_front_handler(std::move(h), ec, ec ? 0 : n));
            },
            handler, buffers);
    }

private:
    WsOutbox& out_;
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
            if (role_ == beast::role_type::server) s_.Outbox().ShutdownSendWhenWritten();
            for (;;) {
                BOOST_ASIO_CORO_YIELD s_.async_read_some(asio::buffer(buf_.get(), kBuf), std::move(self));
                if (ec) break;
            }
            // Whatever ended the wait (the client's own close, the grace
            // running out, a broken connection), the close is complete.
            s_.Outbox().EndWrites();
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

// The first bytes of a server's text frame holding a whole message: FIN and
// the text opcode, no mask, the payload length in its shortest form.
std::string TextFrameHead(std::size_t n) {
    std::string h(1, static_cast<char>(0x81));
    if (n < 126) {
        h.push_back(static_cast<char>(n));
    } else if (n <= 0xFFFF) {
        h.push_back(static_cast<char>(126));
        h.push_back(static_cast<char>(n >> 8));
        h.push_back(static_cast<char>(n & 0xFF));
    } else {
        h.push_back(static_cast<char>(127));
        for (int i = 7; i >= 0; --i) h.push_back(static_cast<char>((static_cast<std::uint64_t>(n) >> (8 * i)) & 0xFF));
    }
    return h;
}

// One frame waiting to be written: its head (or a whole frame of the
// library's) and the message it carries, the same bytes for every
// connection sent that message.
struct OutFrame {
    std::string head;
    std::shared_ptr<const std::string> body;
    std::size_t done = 0;  // bytes of head, then body, written
    std::size_t Size() const { return head.size() + (body ? body->size() : 0); }
};

// Frames in order; those written are dropped from the front in bulk. Empty
// (and holding no memory) unless the client lags behind.
class FrameQueue {
public:
    bool Empty() const { return head_ == frames_.size(); }
    OutFrame& Front() { return frames_[head_]; }
    void Push(OutFrame f) { frames_.push_back(std::move(f)); }
    void Pop() {
        ++head_;
        if (head_ == frames_.size()) {
            Clear();
        } else if (head_ >= 64 && head_ * 2 >= frames_.size()) {
            frames_.erase(frames_.begin(), frames_.begin() + static_cast<std::ptrdiff_t>(head_));
            head_ = 0;
        }
    }
    void Clear() {
        std::vector<OutFrame>().swap(frames_);
        head_ = 0;
    }
    auto begin() { return frames_.begin() + static_cast<std::ptrdiff_t>(head_); }
    auto end() { return frames_.end(); }

private:
    std::vector<OutFrame> frames_;
    std::size_t head_ = 0;
};

#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_DONTWAIT | MSG_NOSIGNAL;
#else
constexpr int kSendFlags = MSG_DONTWAIT;  // SO_NOSIGPIPE is set on the socket instead
#endif

class WsConn : public IWebSocket,
               public Detachable,
               public WsOutbox,
               public std::enable_shared_from_this<WsConn> {
public:
    WsConn(App::Impl& app, Stream stream, RequestView view)
        : app_(app), serving_(app.serving), ex_(stream.get_executor()),
          ws_(std::make_unique<WsStream>(std::move(stream), *this)),
          timer_(std::make_unique<Timer>(ws_->get_executor())), view_(std::move(view)) {
        beast::error_code ec;
        auto& sock = beast::get_lowest_layer(*ws_).socket();
        auto local = sock.local_endpoint(ec);
        auto remote = sock.remote_endpoint(ec);
        addrText_ = EndpointText(local) + "->" + EndpointText(remote);
        fd_ = sock.native_handle();
#ifdef SO_NOSIGPIPE
        int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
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
        ws_->control_callback([w = weak_from_this()](websocket::frame_type kind, beast::string_view) {
            if (kind != websocket::frame_type::close) return;
            if (auto self = w.lock()) self->OnCloseFrame();
        });
        ws_->async_accept(req, [self = shared_from_this(), h = std::move(handler)](beast::error_code ec) mutable {
            if (ec) {
                self->open_ = false;
                self->closed_ = true;
                self->EndWrites();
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

    // The message is written on the calling thread as far as the socket
    // takes it at once, which is all of it unless the client lags behind;
    // the rest waits in the queue for the I/O thread. A message thus reaches
    // the client without waking the thread that reads from it.
    void Send(std::shared_ptr<const std::string> text) override {
        if (!open_ || !text || !serving_->load()) return;
        Queue(OutFrame{TextFrameHead(text->size()), std::move(text)}, Kind::Message);
    }

    // The message joins the queue at once, so that whatever is sent after it,
    // from any thread, goes out behind it; the I/O thread writes it.
    void SendOnItsThread(std::shared_ptr<const std::string> text) override {
        if (!open_ || !text || !serving_->load()) return;
        Queue(OutFrame{TextFrameHead(text->size()), std::move(text)}, Kind::MessageForItsThread);
    }

    beast::error_code TakeFrame(std::string bytes) override {
        if (!Queue(OutFrame{std::move(bytes), nullptr}, Kind::LibraryFrame)) return asio::error::operation_aborted;
        return {};
    }

    void ShutdownSendWhenWritten() override {
        std::lock_guard lk(outMu_);
        if (outClosed_) return;
        if (out_.Empty()) {
            ::shutdown(fd_, SHUT_WR);
        } else {
            shutdownWhenWritten_ = true;
        }
    }

    void EndWrites() override {
        std::lock_guard lk(outMu_);
        outClosed_ = true;
        out_.Clear();
        outBytes_ = 0;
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
        EndWrites();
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
        {
            std::lock_guard lk(outMu_);
            messagesEnded_ = true;  // the library's close frame is the last
        }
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

    // What is queued: a message, written by the calling thread as far as the
    // socket takes it; a message the I/O thread is to write; a frame of the
    // library's own, which the queue limit does not apply to.
    enum class Kind { Message, MessageForItsThread, LibraryFrame };

    // Queues a frame and has what the socket takes written now (or, for
    // MessageForItsThread, by the I/O thread). False once the connection
    // writes nothing more, or when a message would take the queue over its limit.
    bool Queue(OutFrame frame, Kind kind) {
        const bool message = kind != Kind::LibraryFrame;
        std::string failure;
        {
            std::lock_guard lk(outMu_);
            if (outClosed_ || (message && messagesEnded_)) return false;
            if (message && outBytes_ + frame.Size() > app_.opts.wsMaxQueuedBytes) {
                failure = "websocket: send queue limit exceeded";
            } else if (kind != Kind::MessageForItsThread && out_.Empty() && !waitingForRoom_) {
                failure = WriteAlone(std::move(frame));
            } else {
                outBytes_ += frame.Size();
                out_.Push(std::move(frame));
                // While the I/O thread waits for room, it writes this too.
                if (kind != Kind::MessageForItsThread) {
                    if (!waitingForRoom_) failure = WriteQueued();
                } else if (!waitingForRoom_ && !writePosted_) {
                    writePosted_ = true;
                    asio::post(ex_, [self = shared_from_this()] { self->WritePosted(); });
                }
            }
        }
        if (failure.empty()) return true;
        asio::dispatch(ex_, [self = shared_from_this(), failure] { self->CloseNow(failure); });
        return false;
    }

    // With outMu_ held and nothing queued: writes the frame, and queues
    // what the socket does not take. Returns the text of a failed write.
    std::string WriteAlone(OutFrame frame) {
        std::array<iovec, 2> iov{};
        std::size_t n = 0;
        AddUnwritten(frame, iov.data(), n);
        std::size_t sent = 0;
        if (auto failure = SendMsg(iov.data(), n, sent); !failure.empty()) return failure;
        if (sent == frame.Size()) return {};
        frame.done = sent;
        outBytes_ += frame.Size() - sent;
        out_.Push(std::move(frame));
        frontTimed_ = false;
        AwaitRoom();
        return {};
    }

    // Appends the frame's bytes not yet written (at most two pieces) to iov[n...].
    static void AddUnwritten(const OutFrame& f, iovec* iov, std::size_t& n) {
        std::size_t skip = f.done;
        if (skip < f.head.size()) {
            iov[n++] = {const_cast<char*>(f.head.data()) + skip, f.head.size() - skip};
            skip = 0;
        } else {
            skip -= f.head.size();
        }
        if (f.body && skip < f.body->size()) iov[n++] = {const_cast<char*>(f.body->data()) + skip, f.body->size() - skip};
    }

    // One non-blocking sendmsg; `sent` is 0 when the socket takes nothing.
    std::string SendMsg(iovec* iov, std::size_t n, std::size_t& sent) {
        msghdr m{};
        m.msg_iov = iov;
        m.msg_iovlen = n;
        for (;;) {
            ssize_t got = ::sendmsg(fd_, &m, kSendFlags);
            if (got >= 0) {
                sent = static_cast<std::size_t>(got);
                return {};
            }
            if (errno == EINTR) continue;
            sent = 0;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
            return "write tcp " + addrText_ + ": " + beast::error_code(errno, beast::system_category()).message();
        }
    }

    // With outMu_ held: writes queued frames until the socket takes no
    // more. If bytes are left, the I/O thread waits for room for them.
    // Returns the text of a failed write.
    std::string WriteQueued() {
        while (!out_.Empty()) {
            std::array<iovec, 32> iov{};
            std::size_t n = 0;
            for (auto it = out_.begin(); it != out_.end() && n + 2 <= iov.size(); ++it) AddUnwritten(*it, iov.data(), n);
            std::size_t left = 0;
            if (auto failure = SendMsg(iov.data(), n, left); !failure.empty()) return failure;
            if (left == 0) break;
            outBytes_ -= left;
            while (left > 0) {
                OutFrame& f = out_.Front();
                const std::size_t take = std::min(left, f.Size() - f.done);
                f.done += take;
                left -= take;
                if (f.done == f.Size()) {
                    out_.Pop();
                    frontTimed_ = false;
                }
            }
        }
        if (out_.Empty()) {
            if (shutdownWhenWritten_) ::shutdown(fd_, SHUT_WR);
            return {};
        }
        AwaitRoom();
        return {};
    }

    // On the I/O thread: writes what SendOnItsThread queued, unless a write
    // from another thread has taken it already or the socket is full.
    void WritePosted() {
        std::string failure;
        {
            std::lock_guard lk(outMu_);
            writePosted_ = false;
            if (outClosed_ || waitingForRoom_) return;
            failure = WriteQueued();
        }
        if (!failure.empty()) CloseNow(failure);
    }

    // With outMu_ held and frames queued: has the I/O thread wait for room.
    void AwaitRoom() {
        // A frame that has to wait is timed from when it came to the front
        // (within this call): the socket taking everything at once costs no
        // clock reading.
        if (!frontTimed_) {
            frameSince_ = std::chrono::steady_clock::now();
            frontTimed_ = true;
        }
        waitingForRoom_ = true;
        asio::post(ex_, [self = shared_from_this()] { self->WaitForRoom(); });
    }

    // On the I/O thread: waits until the socket takes more, then writes on.
    void WaitForRoom() {
        {
            std::lock_guard lk(outMu_);
            if (outClosed_ || !ws_) {
                waitingForRoom_ = false;
                return;
            }
        }
        if (!timerArmed_) ArmWriteTimer(app_.opts.wsWriteLimit);
        beast::get_lowest_layer(*ws_).socket().async_wait(tcp::socket::wait_write, [self = shared_from_this()](beast::error_code ec) {
            std::string failure;
            {
                std::lock_guard lk(self->outMu_);
                self->waitingForRoom_ = false;
                if (ec || self->outClosed_) return;
                failure = self->WriteQueued();
            }
            if (!failure.empty()) self->CloseNow(failure);
        });
    }

    // The write limit: one timer per connection, armed when a frame has to
    // wait for room and none is armed. When it fires it closes the
    // connection if the frame being written has taken the whole limit, else
    // re-arms for the rest of it. Frames the socket takes at once cost no
    // timer operation.
    void ArmWriteTimer(std::chrono::steady_clock::duration after) {
        timerArmed_ = true;
        timer_->expires_after(after);
        timer_->async_wait([self = shared_from_this()](beast::error_code ec) {
            self->timerArmed_ = false;
            if (ec || self->closed_) return;
            std::chrono::steady_clock::duration elapsed{};
            {
                std::lock_guard lk(self->outMu_);
                if (self->out_.Empty()) return;
                elapsed = std::chrono::steady_clock::now() - self->frameSince_;
            }
            if (elapsed >= self->app_.opts.wsWriteLimit) return self->CloseNow("websocket: write time limit exceeded");
            self->ArmWriteTimer(self->app_.opts.wsWriteLimit - elapsed);
        });
    }

    // Closes the TCP connection at once; the read loop then ends with `reason`.
    void CloseNow(const std::string& reason) {
        open_ = false;
        // Closing the socket now could cut off the answer to the client's
        // close frame; the library's teardown closes it shortly.
        if (closed_ || inCloseHandshake_) return;
        closed_ = true;
        if (serverReason_.empty() && !finished_) serverReason_ = reason;
        EndWrites();
        timer_->cancel();
        beast::error_code ec;
        auto& sock = beast::get_lowest_layer(*ws_).socket();
        sock.shutdown(tcp::socket::shutdown_both, ec);
        sock.close(ec);
    }

    App::Impl& app_;
    std::shared_ptr<std::atomic<bool>> serving_;
    Executor ex_;  // the connection's I/O thread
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
    bool timerArmed_ = false;
    std::string serverReason_;
    // The write queue, written from any thread under outMu_.
    std::mutex outMu_;
    int fd_ = -1;
    FrameQueue out_;            // usually empty: frames wait only while the socket is full
    std::size_t outBytes_ = 0;  // not yet written
    bool outClosed_ = false;    // nothing more is written; the socket may be gone
    bool messagesEnded_ = false;  // the client's close has been read: only the library's close follows
    bool waitingForRoom_ = false;  // the I/O thread waits to write what is left
    bool writePosted_ = false;     // the I/O thread is asked to write the queue
    bool shutdownWhenWritten_ = false;
    std::chrono::steady_clock::time_point frameSince_{};  // the front frame's write began
    bool frontTimed_ = false;                              // frameSince_ is the front frame's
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
