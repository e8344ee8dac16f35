/*
 * Runs a scripted WebSocket server on one I/O thread and lets the test's thread script it and read
 * back what it saw. An accepted socket becomes a Session, which sends a Hello, checks the Identify
 * that comes back, then records each request and answers it with the reply chosen for its type.
 * Sessions run entirely as asynchronous handlers on that I/O thread, so their own fields need no
 * lock. The scripts, the records and the counters in Impl are shared between the threads under one
 * mutex. Calls that act on live sessions are posted to the I/O thread instead.
 */
#include "support/FakeObsServer.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "core/JsonText.h"

namespace testsupport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// The Hello carries this salt and the challenge below, and identify() hashes the same two texts,
// so both places must keep using these constants.
constexpr std::string_view kSalt = "lM1GncleQOaCu9lT1yeUZhFYnqhsLLP1G5lAGo3ixaI=";
constexpr std::string_view kChallenge = "+IxH4CnCiqpX1rM9scsNynZzbOe4KhDeYcTNS3PDaeY=";

// Hashes the bytes and returns the digest as base64 text. The 32 digest bytes become 44 characters
// plus a terminating NUL, 45 bytes in all, which fits the 64-byte buffer; the returned length of
// 44 leaves the NUL out.
std::string B64Sha(const std::string& in) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(in.data()), in.size(), d);
    unsigned char out[64];
    int n = EVP_EncodeBlock(out, d, SHA256_DIGEST_LENGTH);
    return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

std::string Quote(std::string_view s) {
    std::string out;
    core::json::AppendQuoted(out, s);
    return out;
}

// Reads an integer member leniently: a missing node, a string or any other kind gives the
// fallback. Callers pass -1, which matches no op they test for.
long long Num(core::json::Node n, long long fallback) {
    if (!n.Valid()) return fallback;
    if (n.GetKind() == core::json::Kind::Int) return n.AsInt();
    if (n.GetKind() == core::json::Kind::Uint) return static_cast<long long>(n.AsUint());
    return fallback;
}

}  // namespace

struct Session;

struct FakeObsServer::Impl {
    // Filled in before the thread starts and only read afterwards, which is why the sessions use
    // it without the lock.
    Options opts;
    asio::io_context ioc;
    tcp::acceptor acceptor{ioc};
    std::thread thread;
    std::uint16_t port = 0;

    mutable std::mutex mu;  // guards everything below
    std::map<std::string, Reply> standing;
    std::map<std::string, std::deque<Reply>> once;
    std::vector<Received> requests;
    std::string lastIdentify;
    int connections = 0;
    int open = 0;
    std::vector<int> closeCodes;
    int maxOutstanding = 0;
    // Weak pointers, so this list keeps no session alive. Entries of ended sessions stay in it,
    // and its readers skip them when lock() gives null.
    std::vector<std::weak_ptr<Session>> sessions;  // I/O thread only

    // Picks the reply for one request: the oldest one-shot reply, then the standing one, then a
    // default success with code 100. With Once(A), Once(B) and On(C) for a type, four requests get
    // A, B, C, C. It takes the mutex itself, so the caller must not hold it.
    Reply replyFor(const std::string& type) {
        std::lock_guard lk(mu);
        if (auto it = once.find(type); it != once.end() && !it->second.empty()) {
            Reply r = std::move(it->second.front());
            it->second.pop_front();
            return r;
        }
        if (auto it = standing.find(type); it != standing.end()) return it->second;
        return Reply{};
    }

    void accept();
};

// One client connection. Each pending handler holds a shared pointer to the session, so it lives
// as long as some read, write or timer is outstanding and is freed after the last one.
struct Session : std::enable_shared_from_this<Session> {
    Session(FakeObsServer::Impl* s, tcp::socket sock, int idx) : srv(s), ws(std::move(sock)), index(idx) {}

    FakeObsServer::Impl* srv;  // outlives every session: the server joins its thread first
    websocket::stream<beast::tcp_stream> ws;
    int index;
    beast::flat_buffer buf;
    std::deque<std::pair<std::string, bool>> outbox;  // text, binary
    bool writing = false;
    bool closing = false;
    bool identified = false;
    bool done = false;
    // Raised when a request arrives and lowered just before its answer is sent. Requests that are
    // stalled, dropped or closed on are never subtracted.
    int outstanding = 0;

    void start() {
        if (!srv->opts.answerUpgrade) {
            // Hold the socket open and never answer: a frozen peer.
            return swallow();
        }
        ws.async_accept([self = shared_from_this()](beast::error_code ec) {
            if (ec) return self->finish(-1);
            self->hello();
            self->read();
        });
    }
    char sink[512];
    // Reads raw bytes and throws them away until the socket fails. The read has to stay pending,
    // because its error is how the server learns that the peer has gone.
    void swallow() {
        ws.next_layer().async_read_some(asio::buffer(sink), [self = shared_from_this()](beast::error_code ec,
                                                                                        std::size_t) {
            if (ec) return self->finish(-1);
            self->swallow();
        });
    }

    void hello() {
        if (!srv->opts.hello.empty()) return send(srv->opts.hello);
        std::string d = "{\"obsWebSocketVersion\":\"5.1.0\",\"rpcVersion\":" + std::to_string(srv->opts.rpcVersion);
        if (!srv->opts.password.empty())
            d += ",\"authentication\":{\"challenge\":" + Quote(kChallenge) + ",\"salt\":" + Quote(kSalt) + "}";
        d += "}";
        send("{\"op\":0,\"d\":" + d + "}");
    }

    // Queues a frame and starts writing if no write is running. Once a close has begun or the
    // session is done, the frame is silently discarded.
    void send(std::string text, bool binary = false) {
        if (closing || done) return;
        outbox.emplace_back(std::move(text), binary);
        write();
    }

    // Raw mode: Identified and `beforeClientClose` go out in one write, so
    // the client has both by the time it has the first.
    void startRaw(const std::string& identified) {
        // Must be set before handle() returns, since read() tests it to decide whether to start
        // another WebSocket read.
        raw = true;
        // Builds an unmasked text frame by hand: 0x81 marks a final text frame and the next byte
        // is the payload length. This one-byte form holds up to 125 bytes; the Identified message
        // for version 1 has 39.
        rawOut = std::string(1, '\x81') + static_cast<char>(identified.size()) + identified + srv->opts.beforeClientClose;
        asio::async_write(ws.next_layer(), asio::buffer(rawOut), [self = shared_from_this()](beast::error_code, std::size_t) {
            // readRaw() takes an empty buffer to mean that the scripted close bytes have not been
            // written yet.
            self->rawOut.clear();
            self->readRaw();
        });
    }

    // Beast allows one write at a time on a stream, so `writing` blocks a second one and the
    // completion handler starts the next. The front entry stays queued during the write because
    // the buffer points into its text; appending to a deque does not move it.
    void write() {
        if (writing || outbox.empty() || done) return;
        writing = true;
        ws.binary(outbox.front().second);
        ws.async_write(asio::buffer(outbox.front().first),
                       [self = shared_from_this()](beast::error_code ec, std::size_t) {
                           self->writing = false;
                           self->outbox.pop_front();
                           if (ec) return;
                           if (self->closing) return self->doClose();
                           self->write();
                       });
    }

    int pendingCloseCode = 0;
    std::string pendingCloseReason;
    void closeWith(int code, std::string reason) {
        if (closing) return;
        // Set first, so that send() discards later frames and a second closeWith() has no effect:
        // the first code and reason win.
        closing = true;
        pendingCloseCode = code;
        pendingCloseReason = std::move(reason);
        outbox.clear();
        if (!writing) doClose();
    }
    void doClose() {
        websocket::close_reason r;
        r.code = static_cast<std::uint16_t>(pendingCloseCode);
        r.reason = pendingCloseReason;
        // Nothing is left for this handler to do, as the session's own read ends with an error and
        // calls finish().
        ws.async_close(r, [self = shared_from_this()](beast::error_code) {});
    }

    // Cuts the TCP connection below the WebSocket layer, so no close frame is sent. The session's
    // next or pending read then fails and finish() counts it out without a close code. Errors are
    // ignored because the socket may already be closed.
    void drop() {
        beast::error_code ignored;
        beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(ws).socket().close(ignored);
    }

    void read() {
        ws.async_read(buf, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) {
                int code = -1;
                // Only this error means that a close frame was received. Other failures, such as a
                // cut connection, keep -1 and record no code.
                if (ec == websocket::error::closed) code = self->ws.reason().code;
                return self->finish(code);
            }
            std::string text = beast::buffers_to_string(self->buf.data());
            // Empties the buffer so that the next message is not appended to this one.
            self->buf.consume(self->buf.size());
            self->handle(text);
            // startRaw() has taken over the socket, and a WebSocket read here would compete with
            // readRaw() for the same bytes.
            if (self->raw) return;
            self->read();
        });
    }

    void finish(int clientCloseCode) {
        // Keeps `open` from being lowered twice for one session.
        if (done) return;
        done = true;
        std::lock_guard lk(srv->mu);
        --srv->open;
        if (clientCloseCode >= 0) srv->closeCodes.push_back(clientCloseCode);
    }

    // Sorts a message by its op. Identify has to be tested before the `identified` check, or no
    // client could ever get past it. A missing op counts as -1: it closes an unidentified
    // connection with 4007 and is ignored on an identified one, like other unknown ops.
    void handle(const std::string& text) {
        auto doc = core::json::Document::Parse(text);
        if (!doc) return closeWith(4002, "Unable to decode message.");
        core::json::Node root = doc->Root();
        long long op = Num(root.Find("op"), -1);
        core::json::Node d = root.Find("d");
        if (op == 1) return identify(d);
        if (!identified) return closeWith(4007, "You attempted to send a non-Identify message while not identified.");
        if (op == 6) return request(d);
    }

    void identify(core::json::Node d) {
        {
            std::lock_guard lk(srv->mu);
            // Stored before the checks, so LastIdentify() also shows an Identify that is about to
            // be refused.
            srv->lastIdentify = d.Valid() ? d.Text() : "";
        }
        if (!srv->opts.password.empty()) {
            core::json::Node a = d.Find("authentication");
            if (!a.Valid() || a.GetKind() != core::json::Kind::String)
                return closeWith(4009,
                                 "Your payload's data is missing an `authentication` string, however "
                                 "authentication is required.");
            // The inner hash goes into the outer one as its 44-character base64 text, not as raw
            // digest bytes; a client that joins the raw digest to the challenge gets 4009.
            std::string want = B64Sha(B64Sha(srv->opts.password + std::string(kSalt)) + std::string(kChallenge));
            if (a.AsString() != want) return closeWith(4009, "Authentication failed.");
        }
        // Zero stands for the offered version. With rpcVersion 2 and acceptedRpcVersion 1, Hello
        // offers 2, but an Identify asking for 2 is closed with 4010 and one asking for 1 passes.
        std::int64_t accepted = srv->opts.acceptedRpcVersion ? srv->opts.acceptedRpcVersion : srv->opts.rpcVersion;
        if (Num(d.Find("rpcVersion"), -1) != accepted)
            return closeWith(4010, "Your requested RPC version is not supported by this server.");
        // Set even when the Identified message is withheld, so such a connection can still make
        // requests and receive events.
        identified = true;
        std::string answer = "{\"op\":2,\"d\":{\"negotiatedRpcVersion\":" + std::to_string(srv->opts.rpcVersion) + "}}";
        if (srv->opts.atClientClose) return startRaw(answer);
        if (srv->opts.sendIdentified) send(std::move(answer));
    }

    // Raw mode: the next bytes are the client's close frame.
    bool raw = false;
    std::string rawOut;
    // Takes the first bytes to arrive as the close frame without parsing them, writes the scripted
    // answer if there is one, and leaves the rest to swallow().
    void readRaw() {
        ws.next_layer().async_read_some(asio::buffer(sink), [self = shared_from_this()](beast::error_code ec,
                                                                                        std::size_t) {
            if (ec) return self->finish(-1);
            if (self->rawOut.empty() && !self->srv->opts.atClientClose->empty()) {
                self->rawOut = *self->srv->opts.atClientClose;
                asio::async_write(self->ws.next_layer(), asio::buffer(self->rawOut),
                                  [self](beast::error_code, std::size_t) {});
            }
            self->swallow();
        });
    }

    // Records the request, looks up its reply and carries it out. A type or id that is missing or
    // not a string is recorded as empty text, and the reply is then looked up under the empty
    // type.
    void request(core::json::Node d) {
        FakeObsServer::Received rec;
        rec.connection = index;
        core::json::Node t = d.Find("requestType");
        core::json::Node id = d.Find("requestId");
        core::json::Node data = d.Find("requestData");
        if (t.Valid() && t.GetKind() == core::json::Kind::String) rec.type = std::string(t.AsString());
        if (id.Valid() && id.GetKind() == core::json::Kind::String) rec.id = std::string(id.AsString());
        if (data.Valid()) rec.data = data.Text();
        ++outstanding;
        {
            // The lock covers only this block, because replyFor() locks the same non-recursive
            // mutex and would deadlock.
            std::lock_guard lk(srv->mu);
            srv->requests.push_back(rec);
            srv->maxOutstanding = std::max(srv->maxOutstanding, outstanding);
        }
        using Kind = FakeObsServer::Reply::Kind;
        FakeObsServer::Reply reply = srv->replyFor(rec.type);
        switch (reply.kind) {
            // Only this request goes unanswered; the session keeps reading and answers later ones.
            case Kind::Stall: return;
            case Kind::Drop: return drop();
            case Kind::Close: return closeWith(reply.closeCode, reply.closeReason);
            case Kind::Answer: break;
        }
        // Only code 100 counts as success: a reply with code 600 gives "result":false,"code":600.
        std::string status = "{\"result\":" + std::string(reply.code == 100 ? "true" : "false") +
                             ",\"code\":" + std::to_string(reply.code);
        if (!reply.comment.empty()) status += ",\"comment\":" + Quote(reply.comment);
        status += "}";
        std::string msg = "{\"op\":7,\"d\":{\"requestType\":" + Quote(rec.type) + ",\"requestId\":" + Quote(rec.id) +
                          ",\"requestStatus\":" + status;
        // Inserted as it stands, without quoting or checking, so the script must supply JSON text.
        if (!reply.data.empty()) msg += ",\"responseData\":" + reply.data;
        msg += "}}";
        auto before = std::move(reply.before);
        // Owns all it needs, including the session, because it may run long after request() has
        // returned. It moves its strings out, so it can run only once.
        auto go = [self = shared_from_this(), before = std::move(before), msg = std::move(msg)]() mutable {
            for (auto& f : before) {
                if (f == "<binary>") self->send("\x01\x02", true);
                else self->send(std::move(f));
            }
            --self->outstanding;
            self->send(std::move(msg));
        };
        // Without a delay the answer is queued before the next request is read. With one, reading
        // goes on meanwhile: if A waits 50 ms and B arrives at once with no delay, B is answered
        // first.
        if (reply.delay.count() <= 0) return go();
        auto timer = std::make_shared<asio::steady_timer>(ws.get_executor(), reply.delay);
        // The handler holds the timer's shared pointer; without it the timer would be destroyed on
        // return and the wait cancelled.
        timer->async_wait([timer, go = std::move(go)](beast::error_code ec) mutable {
            if (!ec) go();
        });
    }
};

// Accepts one connection and then arms itself again. An accept error ends the loop, and no further
// clients are taken.
void FakeObsServer::Impl::accept() {
    acceptor.async_accept([self = this](beast::error_code ec, tcp::socket sock) {
        if (ec) return;
        // Frames written one after another go out at once, not held back
        // until the client acknowledges the one before.
        beast::error_code ignored;
        sock.set_option(tcp::no_delay(true), ignored);
        int idx;
        {
            std::lock_guard lk(self->mu);
            // Incremented before use, so the first connection has index 1. It counts at the TCP
            // accept, before any WebSocket handshake.
            idx = ++self->connections;
            ++self->open;
        }
        auto s = std::make_shared<Session>(self, std::move(sock), idx);
        self->sessions.push_back(s);
        s->start();
        self->accept();
    });
}

FakeObsServer::FakeObsServer() : FakeObsServer(Options{}) {}

FakeObsServer::FakeObsServer(Options options) : impl_(std::make_unique<Impl>()) {
    impl_->opts = std::move(options);
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(ep.protocol());
    impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
    // Port 0 lets the system choose a free port, so the real number can be read only after this
    // bind.
    impl_->acceptor.bind(ep);
    impl_->acceptor.listen();
    impl_->port = impl_->acceptor.local_endpoint().port();
    // Has to come before the thread starts: run() returns at once when the io_context has no work,
    // and this pending accept is its first.
    impl_->accept();
    impl_->thread = std::thread([im = impl_.get()] { im->ioc.run(); });
}

FakeObsServer::~FakeObsServer() {
    // Makes run() return without waiting for pending reads or timers. The join must follow before
    // impl_ is destroyed, since handlers use it through plain pointers.
    impl_->ioc.stop();
    impl_->thread.join();
    // Destroying the io_context destroys the handlers still queued, and with
    // them the sessions they keep alive.
}

std::string FakeObsServer::Url() const { return "127.0.0.1:" + std::to_string(impl_->port); }
std::uint16_t FakeObsServer::Port() const { return impl_->port; }

void FakeObsServer::On(const std::string& type, Reply reply) {
    std::lock_guard lk(impl_->mu);
    // Replaces an earlier standing reply for the type; one-shot replies still queued are left
    // alone.
    impl_->standing[type] = std::move(reply);
}

void FakeObsServer::Once(const std::string& type, Reply reply) {
    std::lock_guard lk(impl_->mu);
    impl_->once[type].push_back(std::move(reply));
}

void FakeObsServer::SendEvent(const std::string& eventType, int count) {
    // Posted because the session list and send() belong to the I/O thread. The call therefore
    // returns before anything is sent, and the event type is captured by copy.
    asio::post(impl_->ioc, [im = impl_.get(), eventType, count] {
        std::string msg = "{\"op\":5,\"d\":{\"eventType\":" + Quote(eventType) +
                          ",\"eventIntent\":4,\"eventData\":{\"sceneName\":\"Scene\"}}}";
        for (auto& w : im->sessions)
            if (auto s = w.lock(); s && s->identified)
                for (int i = 0; i < count; ++i) s->send(msg);
    });
}

void FakeObsServer::DropAll() {
    // Unlike SendEvent(), this also reaches sessions that have not identified. It returns before
    // the sockets are cut, so a test has to wait for OpenConnections() to fall.
    asio::post(impl_->ioc, [im = impl_.get()] {
        for (auto& w : im->sessions)
            if (auto s = w.lock()) s->drop();
    });
}

std::vector<FakeObsServer::Received> FakeObsServer::Requests() const {
    std::lock_guard lk(impl_->mu);
    return impl_->requests;
}

std::vector<std::string> FakeObsServer::RequestTypes() const {
    std::vector<std::string> out;
    // Requests() takes the lock and returns a copy, so this loop runs unlocked; locking here as
    // well would deadlock.
    for (const auto& r : Requests()) out.push_back(r.type);
    return out;
}

void FakeObsServer::ClearRequests() {
    std::lock_guard lk(impl_->mu);
    // Clears only the list; the connection counts, close codes and highest outstanding count are
    // kept.
    impl_->requests.clear();
}

std::string FakeObsServer::LastIdentify() const {
    std::lock_guard lk(impl_->mu);
    return impl_->lastIdentify;
}

int FakeObsServer::Connections() const {
    std::lock_guard lk(impl_->mu);
    return impl_->connections;
}

int FakeObsServer::OpenConnections() const {
    std::lock_guard lk(impl_->mu);
    return impl_->open;
}

std::vector<int> FakeObsServer::ClientCloseCodes() const {
    std::lock_guard lk(impl_->mu);
    return impl_->closeCodes;
}

// A high-water mark that never falls. It is the highest figure of a single connection, not a sum:
// two connections with two open requests each give 2.
int FakeObsServer::MaxOutstanding() const {
    std::lock_guard lk(impl_->mu);
    return impl_->maxOutstanding;
}

}  // namespace testsupport
