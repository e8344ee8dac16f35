// The listener: a few I/O threads serve every connection; handler chains that
// may block run on the blocking pool, the rest inline. Also the in-process
// test entry, which runs a request through the same chain without a socket.
#include "httpfw/Server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#ifdef __linux__
#include <sched.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <optional>
#include <thread>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>

#include "core/Log.h"
#include "core/SysError.h"
#include "httpfw/ShortReadAware.h"

namespace httpfw {

namespace {

class NetOpCategoryImpl : public std::error_category {
public:
    const char* name() const noexcept override { return "netop"; }
    std::string message(int ev) const override { return core::ErrnoText(ev); }
};

std::string_view Reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 404: return "Not Found";
        default: return http::obsolete_reason(static_cast<http::status>(status));
    }
}

thread_local IoThread* tlIoThread = nullptr;

// The headers whose lines the connection writes itself, from what it sends.
bool IsFramingHeader(std::string_view name) {
    switch (name.size()) {
        case 10: return IEquals(name, std::string_view("Connection"));
        case 14: return IEquals(name, std::string_view("Content-Length"));
        case 17: return IEquals(name, std::string_view("Transfer-Encoding"));
        default: return false;
    }
}

bool HasLineBreak(std::string_view s) {
    for (char c : s) {
        if (c == '\r' || c == '\n') return true;
    }
    return false;
}

// True when every transfer coding of a request is chunked or identity.
template <class Fields>
bool OnlyChunked(const Fields& fields) {
    for (const auto& f : fields) {
        if (f.name() != http::field::transfer_encoding) continue;
        bool known = AllHeaderItems(f.value(), [](std::string_view item) {
            std::string_view coding = Trim(item.substr(0, item.find(';')));
            return coding.empty() || IEquals(coding, "chunked") || IEquals(coding, "identity");
        });
        if (!known) return false;
    }
    return true;
}

// Memory for the parsed head of a connection's current request (method,
// target and header fields), used again by each request in turn: the
// parser of one request is gone before the next one's is made. A head
// larger than the buffer takes the rest from the heap.
class HeadArena {
public:
    void* Allocate(std::size_t n, std::size_t align) {
        const std::size_t at = (used_ + align - 1) / align * align;
        if (at + n <= sizeof buf_) {
            used_ = at + n;
            ++live_;
            return buf_ + at;
        }
        return ::operator new(n);
    }
    void Deallocate(void* p) {
        auto* b = static_cast<unsigned char*>(p);
        if (b >= buf_ && b < buf_ + sizeof buf_) {
            if (--live_ == 0) used_ = 0;
            return;
        }
        ::operator delete(p);
    }

private:
    alignas(std::max_align_t) unsigned char buf_[1024];
    std::size_t used_ = 0;
    std::size_t live_ = 0;
};

template <class T>
struct HeadAllocator {
    using value_type = T;
    HeadArena* arena;
    explicit HeadAllocator(HeadArena* a) : arena(a) {}
    template <class U>
    HeadAllocator(const HeadAllocator<U>& o) : arena(o.arena) {}
    T* allocate(std::size_t n) { return static_cast<T*>(arena->Allocate(n * sizeof(T), alignof(T))); }
    void deallocate(T* p, std::size_t) { arena->Deallocate(p); }
    template <class U>
    bool operator==(const HeadAllocator<U>& o) const {
        return arena == o.arena;
    }
};

using HeadFields = http::basic_fields<HeadAllocator<char>>;
using RequestParser = http::request_parser<http::string_body, HeadAllocator<char>>;

// The request for the WebSocket hand-over, in memory of its own.
http::request<http::string_body> Detached(http::request<http::string_body, HeadFields>&& m) {
    http::request<http::string_body> out;
    out.method_string(m.method_string());
    out.target(m.target());
    out.version(m.version());
    for (const auto& f : m) out.insert(f.name(), f.name_string(), f.value());
    out.body() = std::move(m.body());
    return out;
}

// One HTTP connection. Reads and writes go straight to the socket; the time
// limit (idle keep-alive, slow reads and writes) is a deadline that each read
// and write moves forward, watched by one timer that fires only when a
// deadline may have passed, so a busy connection sets no timer per request.
// A header block has a shorter deadline of its own, from the request's first
// byte on.
class HttpSession : public Sheddable, public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(Socket s, App::Impl& app)
        : stream_(std::move(s)), app_(app), timer_(stream_.get_executor()), reader_(stream_.get_executor().context()),
          // The whole header block must fit; bodies pass through in pieces.
          buffer_(std::max<std::size_t>(app.opts.headerLimit, 8192)) {}

    void Start() {
        beast::error_code ec;
        auto ep = stream_.socket().remote_endpoint(ec);
        if (!ec) remoteIp_ = ep.address().to_string();
        DoRead();
    }

    void ShedIfIdleSince(std::chrono::steady_clock::time_point cutoff) override {
        asio::post(stream_.get_executor(), [self = shared_from_this(), cutoff] {
            if (self->closed_ || !self->waiting_) return;
            if (self->headerDeadline_ == Clock::time_point::max()) {
                if (self->waitingSince_ > cutoff) return;  // nothing of a request yet
            } else if (self->parser_->is_header_done() || self->headerSince_ > cutoff) {
                return;  // a body on its way, or a header block only just begun
            }
            self->CloseNow();
        });
    }

private:
    using Clock = std::chrono::steady_clock;

    void SetDeadline(Clock::time_point now = Clock::now()) {
        deadline_ = now + app_.opts.idleTimeout;
        if (timerArmed_) return;
        timerArmed_ = true;
        ArmTimer();
    }

    void ClearDeadline() { deadline_ = Clock::time_point::max(); }

    void ArmTimer() {
        timer_.expires_at(std::min(deadline_, headerDeadline_));
        timer_.async_wait([w = weak_from_this()](beast::error_code ec) {
            auto self = w.lock();
            if (!self || ec) return;
            self->OnTimer();
        });
    }

    void OnTimer() {
        // Once the header block is in, its deadline no longer applies.
        if (headerDeadline_ != Clock::time_point::max() && parser_->is_header_done()) {
            headerDeadline_ = Clock::time_point::max();
        }
        const auto due = std::min(deadline_, headerDeadline_);
        if (closed_ || due == Clock::time_point::max()) {
            timerArmed_ = false;
            return;
        }
        if (Clock::now() < due) return ArmTimer();
        // Time is up: closing the socket ends the read or write in progress.
        timerArmed_ = false;
        CloseNow();
    }

    void DoRead() {
        // The previous request's parser is gone first, its head's memory free again.
        parser_.emplace(std::piecewise_construct, std::make_tuple(), std::make_tuple(HeadAllocator<char>(&arena_)));
        parser_->eager(true);
        parser_->header_limit(static_cast<std::uint32_t>(app_.opts.headerLimit));
        parser_->body_limit(app_.opts.bodyLimit);
        const auto now = Clock::now();
        SetDeadline(now);
        waiting_ = true;
        waitingSince_ = now;
        // The next request is here already (the client sent it without
        // waiting for this answer). It is taken up on the next turn of the
        // I/O loop, so a long train of them does not deepen the stack.
        if (buffer_.size() > 0) {
            return asio::post(stream_.get_executor(), [self = shared_from_this()] { self->ReadRequest(); });
        }
        // The first bytes are read on their own: they start the header
        // block's deadline. A browser's request fits in the first read; a
        // longer one grows the buffer as it comes. An idle keep-alive
        // connection or a WebSocket being set up holds no more.
        auto space = buffer_.prepare(std::min<std::size_t>(buffer_.max_size(), kFirstReadBytes));
        reader_.ReadSome(stream_.socket(), space, beast::bind_front_handler(&HttpSession::OnFirstBytes, shared_from_this()));
    }

    void OnFirstBytes(beast::error_code ec, std::size_t n) {
        if (ec) {
            waiting_ = false;
            return CloseNow();
        }
        buffer_.commit(n);
        ReadRequest();
    }

    void ReadRequest() {
        headerSince_ = Clock::now();
        headerDeadline_ = headerSince_ + app_.opts.headerTimeout;
        deadline_ = headerSince_ + app_.opts.idleTimeout;
        if (!timerArmed_ || timer_.expiry() > headerDeadline_) {
            timerArmed_ = true;
            ArmTimer();  // an earlier deadline than the one the timer waits for
        }
        // A request already in the buffer whole, as a browser's almost
        // always is, is parsed here and now; only the rest of one that is
        // not is read through the I/O loop.
        beast::error_code ec;
        if (ParseBuffered(ec)) return OnRead(ec, 0);
        http::async_read(stream_.socket(), buffer_, *parser_,
                         beast::bind_front_handler(&HttpSession::OnRead, shared_from_this()));
    }

    // Feeds the parser what the buffer holds. True when that ended the
    // request, or failed it (`ec`); false when more must be read.
    bool ParseBuffered(beast::error_code& ec) {
        while (buffer_.size() > 0) {
            const std::size_t used = parser_->put(buffer_.data(), ec);
            buffer_.consume(used);
            if (ec == http::error::need_more) {
                ec = {};
                return false;
            }
            if (ec || parser_->is_done()) return true;
            if (used == 0) return false;
        }
        return false;
    }

    void OnRead(beast::error_code ec, std::size_t) {
        waiting_ = false;
        headerDeadline_ = Clock::time_point::max();
        if (ec) {
            if (ec == http::error::body_limit) return Refuse(413, "Request Entity Too Large");
            if (ec == http::error::header_limit) return Refuse(431, "Request Header Fields Too Large");
            if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
                ec != http::error::end_of_stream && ec != http::error::partial_message) {
                return Refuse(400, "Bad Request");
            }
            return CloseNow();
        }
        ClearDeadline();
        // A request whose last transfer coding is not chunked has a body
        // whose end cannot be known: what follows it could be taken for a
        // request of its own.
        if (parser_->get().count(http::field::transfer_encoding) > 0 && !parser_->chunked()) {
            return Refuse(400, "Bad Request");
        }
        // Codings besides chunked (gzip, deflate, ...) are not undone here,
        // so such a body would reach its handler still encoded.
        if (parser_->chunked() && !OnlyChunked(parser_->get())) return Refuse(501, "Not Implemented");
        auto ctx = std::make_unique<Ctx>(app_.app, TakeRequest(true));
        app_.Prepare(*ctx, true);
        if (Router::Of(*ctx).mayBlock) {
            app_.Post([self = shared_from_this(), ctx = std::shared_ptr<Ctx>(std::move(ctx))] {
                self->app_.Run(*ctx);
                asio::dispatch(self->stream_.get_executor(), [self, ctx] { self->Finish(*ctx); });
            });
        } else {
            app_.Run(*ctx);
            // The answer goes out at once. Its request-log line waits with
            // the lines of every other request ready now, for one write after
            // them all.
            Finish(*ctx);
        }
    }

    void Finish(Ctx& ctx) {
        WsHandler ws = Router::TakeUpgrade(ctx);
        if (ws && ctx.Res().status == 101) {
            closed_ = true;  // the connection is the WebSocket's from here on
            timer_.cancel();
            StartWebSocket(app_, std::move(stream_), Detached(parser_->release()), Router::TakeView(ctx),
                           std::move(ws));
            return;
        }
        Write(ctx.Res());
    }

    // The request as the parser has it (as far as it got, for a refused one).
    Request TakeRequest(bool withBody) {
        auto& m = parser_->get();
        // Every member is given, so none is first made from its default.
        Request r{.method = std::string(m.method_string()),
                  .target = std::string(m.target()),
                  .headers = {},
                  .body = withBody ? std::move(m.body()) : std::string(),
                  .remoteIp = remoteIp_,
                  .version = m.version()};
        r.headers.reserve(8);
        for (const auto& f : m) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
        keepAlive_ = m.keep_alive();
        head_ = m.method() == http::verb::head;
        version_ = m.version();
        return r;
    }

    // Answers a request refused before routing through the layers that see
    // such requests (the request log), then closes the connection.
    void Refuse(int status, std::string text) {
        auto ctx = std::make_shared<Ctx>(app_.app, TakeRequest(false));
        refused_ = true;
        keepAlive_ = false;
        head_ = false;
        app_.PrepareRefused(*ctx, core::Error::Http(status, std::move(text)));
        app_.Run(*ctx);
        asio::post(stream_.get_executor(), [self = shared_from_this(), ctx] { self->Write(ctx->Res()); });
    }

    void Write(Response& res) {
        if (res.status == 101) res.status = 500;  // an upgrade that was not handed over
        using namespace std::string_view_literals;
        const bool noBody = res.status == 204 || res.status == 304 || (res.status >= 100 && res.status < 200);
        if (res.sharedBody) {
            shared_ = std::move(res.sharedBody);
            body_.clear();
        } else {
            shared_.reset();
            body_ = std::move(res.body);
        }
        std::string_view body = shared_ ? std::string_view(*shared_) : std::string_view(body_);
        char status[16];
        auto [statusEnd, _] = std::to_chars(status, status + sizeof status, res.status);
        const std::string_view statusText(status, static_cast<std::size_t>(statusEnd - status));
        const std::string_view reason = Reason(res.status);
        char length[24];
        auto [lengthEnd, _2] = std::to_chars(length, length + sizeof length, body.size());
        const std::string_view lengthText =
            noBody ? ""sv : std::string_view(length, static_cast<std::size_t>(lengthEnd - length));
        const std::string_view connection = !keepAlive_      ? "Connection: close\r\n"sv
                                            : version_ == 10 ? "Connection: keep-alive\r\n"sv
                                                             : ""sv;
        const std::string_view preset = res.presetHeaders ? std::string_view(*res.presetHeaders) : ""sv;
        // A line break in a header would start a header (or an answer) of its own.
        auto sendable = [](const auto& h) {
            return !IsFramingHeader(h.first) && !HasLineBreak(h.first) && !HasLineBreak(h.second);
        };
        if (head_ || noBody) body = {};
        // A small body is copied behind the head: one buffer is one plain send.
        const bool bodyInHead = body.size() <= kCopyBodyBelow;

        // The head's size first, then its bytes in place.
        std::size_t size = 9 + statusText.size() + 1 + reason.size() + 2 + preset.size() + res.constantHeaders.size() +
                           connection.size() + 2 + (bodyInHead ? body.size() : 0);
        if (!noBody) size += "Content-Length: "sv.size() + lengthText.size() + 2;
        for (const auto& h : res.headers) {
            if (sendable(h)) size += h.first.size() + 2 + h.second.size() + 2;
        }
        head_text_.resize(size);
        InPlace head(head_text_.data());
        head.Put(version_ == 10 ? "HTTP/1.0 "sv : "HTTP/1.1 "sv);
        head.Put(statusText);
        head.Put(" "sv);
        head.Put(reason);
        head.Put("\r\n"sv);
        head.Put(preset);
        for (const auto& h : res.headers) {
            if (!sendable(h)) continue;
            head.Put(h.first);
            head.Put(": "sv);
            head.Put(h.second);
            head.Put("\r\n"sv);
        }
        head.Put(res.constantHeaders);
        if (!noBody) {
            head.Put("Content-Length: "sv);
            head.Put(lengthText);
            head.Put("\r\n"sv);
        }
        head.Put(connection);
        head.Put("\r\n"sv);
        if (bodyInHead) {
            head.Put(body);
            return Send(asio::const_buffer(head_text_.data(), head_text_.size()));
        }
        Send(std::array<asio::const_buffer, 2>{asio::buffer(head_text_), asio::buffer(body.data(), body.size())});
    }

    static constexpr std::size_t kCopyBodyBelow = 2048;
    static constexpr std::size_t kFirstReadBytes = 4096;

    template <class Buffers>
    void Send(const Buffers& bufs) {
        // An answer the socket takes at once, as it almost always does, is
        // written here and now; only the rest of one that it does not take
        // waits for room through the I/O loop.
        std::size_t total = asio::buffer_size(bufs);
        beast::error_code ec;
        if (!NonBlocking(ec)) return OnWrite(ec, 0);
        std::size_t n = stream_.socket().write_some(bufs, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            ec = {};
            n = 0;
        }
        if (ec || n == total) return OnWrite(ec, n);
        SendRest(bufs, n);
    }

    // Writes on the socket return at once, having written what it takes.
    bool NonBlocking(beast::error_code& ec) {
        if (nonBlocking_) return true;
        stream_.socket().non_blocking(true, ec);
        nonBlocking_ = !ec;
        return nonBlocking_;
    }

    void SendRest(const asio::const_buffer& buf, std::size_t done) {
        SendRest(std::array<asio::const_buffer, 1>{buf + done}, 0);
    }

    // The rest of an answer the socket did not take at once, written
    // through the I/O loop within the connection's time limit.
    template <class Buffers>
    void SendRest(const Buffers& bufs, std::size_t done) {
        SetDeadline();
        std::array<asio::const_buffer, std::tuple_size_v<Buffers>> rest{};
        std::size_t k = 0;
        for (const auto& b : bufs) {
            if (done >= b.size()) {
                done -= b.size();
                continue;
            }
            rest[k++] = asio::buffer(static_cast<const char*>(b.data()) + done, b.size() - done);
            done = 0;
        }
        for (; k < rest.size(); ++k) rest[k] = asio::const_buffer();
        // One send for the rest when the socket takes it (the default
        // completion condition splits at 64 KB).
        const std::size_t total = asio::buffer_size(rest);
        asio::async_write(
            stream_.socket(), rest,
            [total](const beast::error_code& e, std::size_t n) -> std::size_t { return e || n >= total ? 0 : total - n; },
            beast::bind_front_handler(&HttpSession::OnWrite, shared_from_this()));
    }

    void OnWrite(beast::error_code ec, std::size_t) {
        shared_.reset();
        if (body_.capacity() > 64 * 1024) std::string().swap(body_);
        if (ec) return CloseNow();
        if (!keepAlive_) return refused_ ? Linger() : CloseNow();
        DoRead();
    }

    // After a refusal the client may still be sending (the rest of a body
    // the server will not read). Closing with those bytes unread would reset
    // the connection, and a reset can destroy answers the client has not
    // read yet. So the server stops sending and reads and drops what comes
    // until the client closes too, for a bounded time and amount.
    void Linger() {
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
        if (ec) return CloseNow();
        lingerLeft_ = app_.opts.lingerBytes;
        // An earlier deadline than the one the timer waits for: wait anew.
        deadline_ = Clock::now() + app_.opts.lingerTime;
        timerArmed_ = true;
        ArmTimer();
        buffer_.clear();
        Discard();
    }

    void Discard() {
        auto space = buffer_.prepare(std::min(buffer_.max_size(), lingerLeft_));
        stream_.socket().async_read_some(space, beast::bind_front_handler(&HttpSession::OnDiscard, shared_from_this()));
    }

    void OnDiscard(beast::error_code ec, std::size_t n) {
        lingerLeft_ -= std::min(n, lingerLeft_);
        if (ec || lingerLeft_ == 0) return CloseNow();
        Discard();
    }

    void CloseNow() {
        if (closed_) return;
        closed_ = true;
        timer_.cancel();
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
        stream_.socket().close(ec);
    }

    Stream stream_;
    App::Impl& app_;
    asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, Executor> timer_;
    ShortReadAwareReader reader_;
    Clock::time_point deadline_ = Clock::time_point::max();
    Clock::time_point headerDeadline_ = Clock::time_point::max();  // while a header block comes in
    Clock::time_point headerSince_{};                              // its first byte
    bool timerArmed_ = false;
    bool closed_ = false;
    bool waiting_ = false;  // for a request (between DoRead and OnRead)
    Clock::time_point waitingSince_{};
    bool refused_ = false;
    std::size_t lingerLeft_ = 0;
    beast::flat_buffer buffer_;
    HeadArena arena_;  // declared before the parser, which gives its memory back to it
    std::optional<RequestParser> parser_;
    std::string remoteIp_ = "0.0.0.0";
    bool keepAlive_ = true;
    bool head_ = false;
    unsigned version_ = 11;
    std::string head_text_;
    std::string body_;
    std::shared_ptr<const std::string> shared_;
    bool nonBlocking_ = false;  // the socket is set for the direct writes
};

// How long a connection must have waited for a request before it may be shed.
constexpr std::chrono::milliseconds kShedIdleAfter{500};

// Large enough for a 100 KB static file in one send; memory is only taken
// for data actually queued.
constexpr int kSendBuffer = 256 * 1024;

// One I/O thread per CPU this process may run on (a taskset or a cgroup's
// cpuset narrows it; hardware_concurrency does not see either), at most 4:
// a performer's page and overlays never keep more busy, and every thread
// more is a stack and a wake-up more. More threads than CPUs only take
// turns on them.
int DefaultIoThreads() {
    int n = 0;
#ifdef __linux__
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) n = CPU_COUNT(&set);
#endif
    if (n <= 0) n = static_cast<int>(std::thread::hardware_concurrency());
    return std::clamp(n, 1, 4);
}

core::Error ListenError(std::string text, int err) {
    return core::Error("failed to listen: " + std::move(text), std::error_code(err, NetOpCategory()));
}

}  // namespace

const std::error_category& NetOpCategory() {
    static NetOpCategoryImpl cat;
    return cat;
}

bool IsNetOpError(const core::Error& e) { return e.cause && e.cause.category() == NetOpCategory(); }

namespace {

std::vector<std::unique_ptr<asio::io_context>> MakeContexts(int n) {
    std::vector<std::unique_ptr<asio::io_context>> out;
    for (int i = 0; i < std::max(n, 1); ++i) out.push_back(std::make_unique<asio::io_context>(1));
    return out;
}

}  // namespace

Server::Server(App::Impl& app, int ioThreads)
    : app_(app), ctxs_(MakeContexts(ioThreads)), acceptor_(*ctxs_[0]), backoff_(*ctxs_[0]) {
    for (auto& c : ctxs_) guards_.push_back(asio::make_work_guard(c->get_executor()));
}

Server::~Server() {
    std::vector<std::weak_ptr<Detachable>> tracked;
    {
        std::lock_guard lk(trackedMu_);
        tracked.swap(tracked_);
    }
    for (auto& w : tracked) {
        if (auto c = w.lock()) c->Detach();
    }
}

void Server::Track(std::weak_ptr<Detachable> c) {
    std::lock_guard lk(trackedMu_);
    if (tracked_.size() >= pruneAt_) {
        std::erase_if(tracked_, [](const auto& w) { return w.expired(); });
        pruneAt_ = std::max<std::size_t>(64, tracked_.size() * 2);
    }
    tracked_.push_back(std::move(c));
}

void Server::Accept() {
    asio::io_context& target = *ctxs_[next_++ % ctxs_.size()];
    acceptor_.async_accept(target, [this](beast::error_code ec, Socket s) {
        if (!acceptor_.is_open()) return;
        const bool noDescriptors =
            ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system;
        if (noDescriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory) {
            // Out of file descriptors or memory: make room and pause instead
            // of spinning; the connection waits in the backlog meanwhile.
            if (noDescriptors) ShedIdleConnections();
            backoff_.expires_after(std::chrono::milliseconds(50));
            backoff_.async_wait([this](beast::error_code) {
                if (acceptor_.is_open()) Accept();
            });
            return;
        }
        if (!ec) {
            beast::error_code ignored;
            s.set_option(tcp::no_delay(true), ignored);
            s.set_option(asio::socket_base::send_buffer_size(kSendBuffer), ignored);
            auto session = std::make_shared<HttpSession>(std::move(s), app_);
            TrackHttp(session);
            session->Start();
        }
        Accept();
    });
}

void Server::TrackHttp(std::weak_ptr<Sheddable> c) {
    if (http_.size() >= httpPruneAt_) {
        std::erase_if(http_, [](const auto& w) { return w.expired(); });
        httpPruneAt_ = std::max<std::size_t>(64, http_.size() * 2);
    }
    http_.push_back(std::move(c));
}

// Closes the connections that have been waiting for a request for a while
// (idle keep-alive connections, ones that never sent anything, and ones
// whose header block has been coming in for as long), so that the
// descriptors they hold can serve a connection that asks for something, such
// as the performer's own page. A browser opens a new connection when it
// needs one, and sends a header block at once. Connections whose request is
// being answered, or whose body is on its way, are kept.
void Server::ShedIdleConnections() {
    const auto cutoff = std::chrono::steady_clock::now() - kShedIdleAfter;
    std::erase_if(http_, [](const auto& w) { return w.expired(); });
    for (const auto& w : http_) {
        if (auto c = w.lock()) c->ShedIfIdleSince(cutoff);
    }
}

void Server::Run(std::size_t i) {
    IoThread self;
    self.io = ctxs_[i].get();
    tlIoThread = &self;
    ctxs_[i]->run();
    // What was deferred but never ran (the context stopped first) runs now.
    for (auto fn : self.deferred) fn();
    tlIoThread = nullptr;
}

IoThread* CurrentIoThread() { return tlIoThread; }

bool DeferOnIoThread(void (*fn)()) {
    IoThread* t = tlIoThread;
    if (!t) return false;
    if (std::find(t->deferred.begin(), t->deferred.end(), fn) == t->deferred.end()) t->deferred.push_back(fn);
    asio::post(*static_cast<asio::io_context*>(t->io), fn);
    return true;
}

void Server::Stop() {
    asio::post(acceptor_.get_executor(), [this] {
        beast::error_code ec;
        acceptor_.close(ec);
        backoff_.cancel();
        for (auto& g : guards_) g.reset();
        for (auto& c : ctxs_) c->stop();
    });
}

ListenSocket::ListenSocket(ListenSocket&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), ip_(o.ip_), port_(o.port_) {}

ListenSocket& ListenSocket::operator=(ListenSocket&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(o.fd_, -1);
        ip_ = o.ip_;
        port_ = o.port_;
    }
    return *this;
}

ListenSocket::~ListenSocket() {
    if (fd_ >= 0) ::close(fd_);
}

core::Result<ListenSocket> OpenListenSocket(std::string_view address) {
    std::size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) {
        return ListenError("listen tcp4 " + std::string(address) + ": missing port in address", EINVAL);
    }
    std::string host(address.substr(0, colon));
    std::string_view portText = address.substr(colon + 1);
    unsigned long portNum = 0;
    auto [pend, perr] = std::from_chars(portText.data(), portText.data() + portText.size(), portNum);
    if (portText.empty() || perr != std::errc() || pend != portText.data() + portText.size() || portNum > 65535) {
        return ListenError("listen tcp4: address " + std::string(portText) + ": invalid port", EINVAL);
    }
    if (host.empty() || host == "localhost") host = host.empty() ? "0.0.0.0" : "127.0.0.1";
    beast::error_code ec;
    auto ip = asio::ip::make_address_v4(host, ec);
    if (ec) return ListenError("listen tcp4 " + std::string(address) + ": invalid IPv4 address", EINVAL);

    std::string where = "listen tcp4 " + std::string(address) + ": ";
    ListenSocket sock;
    sock.fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (sock.fd_ < 0) return ListenError(where + "socket: " + core::ErrnoText(errno), errno);
    int on = 1;
    ::setsockopt(sock.fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(portNum));
    sa.sin_addr.s_addr = htonl(ip.to_uint());
    if (::bind(sock.fd_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        return ListenError(where + "bind: " + core::ErrnoText(errno), errno);
    }
    if (::listen(sock.fd_, SOMAXCONN) != 0) return ListenError(where + "listen: " + core::ErrnoText(errno), errno);
    socklen_t len = sizeof sa;
    if (::getsockname(sock.fd_, reinterpret_cast<sockaddr*>(&sa), &len) == 0) sock.port_ = ntohs(sa.sin_port);
    sock.ip_ = ip.to_uint();
    return sock;
}

core::Status App::Listen(std::string_view address) {
    auto sock = OpenListenSocket(address);
    if (!sock) return sock.error();
    return Serve(std::move(*sock));
}

core::Status App::Serve(ListenSocket socket) {
    int ioThreads = impl_->opts.ioThreads > 0 ? impl_->opts.ioThreads : DefaultIoThreads();
    auto srv = std::make_unique<Server>(*impl_, ioThreads);
    beast::error_code ec;
    if (srv->Acceptor().assign(tcp::v4(), socket.fd_, ec); ec) {
        return ListenError("listen tcp4: " + core::ErrnoText(ec.value()), ec.value());
    }
    socket.fd_ = -1;  // the acceptor owns it now
    const auto ip = asio::ip::address_v4(socket.ip_);
    const std::uint16_t bound = socket.port_;
    Server* s = srv.get();
    {
        std::lock_guard lk(impl_->serverMu);
        if (impl_->stopRequested || impl_->server) return core::Ok();
        impl_->server = std::move(srv);
    }
    if (impl_->opts.printStartup) {
        std::string line = "HTTP server listening on ";
        line += impl_->opts.startupPath.empty()
                    ? "http://" + ip.to_string() + ":" + std::to_string(bound)
                    : ip.to_string() + ":" + std::to_string(bound) + ", open http://localhost:" +
                          std::to_string(bound) + impl_->opts.startupPath;
        core::StdoutLine(line + " (" + std::to_string(impl_->layers.size()) + " handlers, " +
                         std::to_string(ioThreads) + " I/O threads, pid " + std::to_string(::getpid()) + ")");
    }
    s->Accept();
    impl_->port.store(bound);
    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < s->Threads(); ++i) threads.emplace_back([s, i] { s->Run(i); });
    std::vector<std::function<void()>> onServing;
    {
        std::lock_guard lk(impl_->serverMu);
        onServing.swap(impl_->onServing);
    }
    for (auto& fn : onServing) fn();
    s->Run(0);
    for (auto& t : threads) t.join();
    return core::Ok();
}

namespace {

struct TestState {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    Response res;
};

}  // namespace

core::Result<Response> App::Test(Request req, int msTimeout) {
    if (req.version >= 11 && !req.Header("Host")) req.headers.emplace_back("Host", "localhost");
    auto state = std::make_shared<TestState>();
    Impl* impl = impl_.get();
    impl_->Post([impl, state, r = std::move(req)]() mutable {
        bool head = r.method == "HEAD";
        Ctx ctx(impl->app, std::move(r));
        impl->Prepare(ctx, false);
        impl->Run(ctx);
        Response res = std::move(ctx.Res());
        if (head) {
            res.body.clear();
            res.sharedBody.reset();
        }
        std::lock_guard lk(state->mu);
        state->res = std::move(res);
        state->done = true;
        state->cv.notify_all();
    });
    std::unique_lock lk(state->mu);
    if (!state->cv.wait_for(lk, std::chrono::milliseconds(msTimeout), [&] { return state->done; })) {
        return core::Error("test: timeout error after " + std::to_string(msTimeout) + "ms");
    }
    return std::move(state->res);
}

App& App::OnServing(std::function<void()> fn) {
    std::lock_guard lk(impl_->serverMu);
    impl_->onServing.push_back(std::move(fn));
    return *this;
}

core::Status App::Shutdown() {
    std::lock_guard lk(impl_->serverMu);
    impl_->stopRequested = true;
    impl_->serving->store(false);
    if (impl_->server) impl_->server->Stop();
    return core::Ok();
}

}  // namespace httpfw
