/*
 * Runs a small HTTP/1.1 server on a loopback port, so that tests can script replies and look at
 * the requests that came in. One thread accepts connections and each connection gets its own
 * thread, which reads a request, records it, picks a reply and sends it, then goes on to the next.
 * The request list, reply queue, handler and stall state are shared under mu_, and cv_ wakes both
 * tests waiting for requests and replies held back. Stop() sets a flag, wakes all of these threads
 * and joins them, the acceptor first.
 */
#include "support/FakeHttpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace testsupport {

namespace {

bool IEquals(const std::string& a, const std::string& b) {
    // The sizes are compared first because std::equal reads as many characters from b as a has.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // std::tolower is undefined for negative values, which a plain char above 127 may
               // be, hence the casts.
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

bool SendAll(int fd, const std::string& data) {
    std::size_t off = 0;
    while (off < data.size()) {
        // send may take only part of the data, so the loop goes on from `off`. With MSG_NOSIGNAL a
        // client that has gone gives an error here instead of a SIGPIPE, which would end the test
        // program.
        ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        off += static_cast<std::size_t>(n);
    }
    return true;
}

const char* Reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 201: return "Created";
        case 204: return "No Content";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        default: return "Status";
    }
}

}  // namespace

// Names match in any case and the first match wins. A missing header and an empty one both give
// "", so use HasHeader() where the difference matters.
std::string RecordedRequest::Header(const std::string& name) const {
    for (const auto& [k, v] : headers)
        if (IEquals(k, name)) return v;
    return "";
}

bool RecordedRequest::HasHeader(const std::string& name) const {
    for (const auto& [k, v] : headers)
        if (IEquals(k, name)) return true;
    return false;
}

FakeHttpServer::FakeHttpServer() {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) throw std::runtime_error("socket failed");
    int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free port, so servers can run side by side; getsockname
    // below reads back which one it was.
    addr.sin_port = 0;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listenFd_, 512) != 0) {
        ::close(listenFd_);
        // The destructor does not run when a constructor throws, so the socket has to be closed
        // before this point.
        throw std::runtime_error("bind/listen failed");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, since the loop uses listenFd_. The socket is already listening, so a client
    // may connect as soon as the constructor returns.
    acceptor_ = std::thread([this] { AcceptLoop(); });
}

FakeHttpServer::~FakeHttpServer() { Stop(); }

std::string FakeHttpServer::BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

// The queue is shared by all connections: replies go out in the order queued, to whichever request
// asks next.
void FakeHttpServer::Enqueue(FakeReply reply) {
    std::lock_guard lk(mu_);
    queue_.push_back(std::move(reply));
}

void FakeHttpServer::SetHandler(Handler h) {
    std::lock_guard lk(mu_);
    handler_ = std::move(h);
}

std::vector<RecordedRequest> FakeHttpServer::Requests() const {
    std::lock_guard lk(mu_);
    return requests_;
}

std::size_t FakeHttpServer::RequestCount() const {
    std::lock_guard lk(mu_);
    return requests_.size();
}

void FakeHttpServer::ClearRequests() {
    std::lock_guard lk(mu_);
    requests_.clear();
}

// Counts the requests held since the last ClearRequests(), not those arriving from now on, so it
// returns true at once if n are already there. False means the limit passed.
bool FakeHttpServer::WaitForRequests(std::size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return requests_.size() >= n; });
}

// Raising the generation frees the replies stalled now, while later ones stall again. With
// `forever` later stalls are skipped too.
void FakeHttpServer::ReleaseStalled(bool forever) {
    std::lock_guard lk(mu_);
    ++releaseGen_;
    if (forever) releaseAll_ = true;
    cv_.notify_all();
}

int FakeHttpServer::Stalled() const {
    std::lock_guard lk(mu_);
    return stalled_;
}

void FakeHttpServer::Stop() {
    std::vector<std::thread> conns;
    {
        std::lock_guard lk(mu_);
        if (stopping_) return;
        stopping_ = true;
        // The sockets are shut down but not closed: this wakes a thread blocked in recv, and that
        // thread closes its own descriptor.
        for (int fd : connFds_) ::shutdown(fd, SHUT_RDWR);
        cv_.notify_all();
    }
    ::shutdown(listenFd_, SHUT_RDWR);
    // Once the acceptor has ended no connection thread can be added, so the list taken below is
    // complete.
    if (acceptor_.joinable()) acceptor_.join();
    ::close(listenFd_);
    {
        std::lock_guard lk(mu_);
        conns.swap(conns_);
    }
    // Joined without the lock, because the threads need mu_ to close their sockets and finish.
    for (auto& t : conns)
        if (t.joinable()) t.join();
}

void FakeHttpServer::AcceptLoop() {
    for (;;) {
        pollfd p{listenFd_, POLLIN, 0};
        // Waits at most 50 ms at a time, so the stop flag is looked at regularly even when nobody
        // connects.
        int r = ::poll(&p, 1, 50);
        {
            std::lock_guard lk(mu_);
            if (stopping_) return;
        }
        if (r <= 0) continue;
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::lock_guard lk(mu_);
        // Stop() may have run since the check above and would then have missed this socket.
        // Serving it could leave a thread in recv that Stop() waits for.
        if (stopping_) {
            ::close(fd);
            return;
        }
        connFds_.push_back(fd);
        // Counts connections ever accepted and does not go down when one closes, so a test can
        // tell whether a client reused its connection.
        ++accepted_;
        conns_.emplace_back([this, fd] { Serve(fd); });
    }
}

std::size_t FakeHttpServer::ConnectionCount() const {
    std::lock_guard lk(mu_);
    return accepted_;
}

FakeReply FakeHttpServer::NextReply(const RecordedRequest& req) {
    Handler h;
    {
        std::lock_guard lk(mu_);
        if (!queue_.empty()) {
            FakeReply r = std::move(queue_.front());
            queue_.pop_front();
            return r;
        }
        // The handler is copied and then called without the lock, so it may use the server's own
        // methods or take its time.
        h = handler_;
    }
    if (h) return h(req);
    FakeReply r;
    r.status = 404;
    return r;
}

void FakeHttpServer::Serve(int fd) {
    // Kept across requests: bytes read beyond the end of one request are the start of the next.
    std::string buf;
    char chunk[65536];
    // Takes mu_ itself, so the caller must not hold it. Removing and closing in one step keeps
    // Stop() from shutting down a number the system has already given to another file.
    auto closeFd = [&] {
        std::lock_guard lk(mu_);
        connFds_.erase(std::remove(connFds_.begin(), connFds_.end(), fd), connFds_.end());
        ::close(fd);
    };
    for (;;) {
        // Read the head.
        std::size_t headEnd;
        while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos) {
            ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) {
                closeFd();
                return;
            }
            buf.append(chunk, static_cast<std::size_t>(n));
        }
        RecordedRequest req;
        std::string head = buf.substr(0, headEnd);
        buf.erase(0, headEnd + 4);
        std::size_t lineEnd = head.find("\r\n");
        std::string requestLine = head.substr(0, lineEnd);
        auto sp1 = requestLine.find(' ');
        auto sp2 = requestLine.find(' ', sp1 + 1);
        if (sp1 == std::string::npos || sp2 == std::string::npos) {
            closeFd();
            return;
        }
        req.method = requestLine.substr(0, sp1);
        // For "GET /a?x=1 HTTP/1.1" the blanks are at 3 and 10, so the target is the 6 characters
        // "/a?x=1", split below into path "/a" and query "x=1".
        req.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
        auto q = req.target.find('?');
        req.path = req.target.substr(0, q);
        if (q != std::string::npos) req.query = req.target.substr(q + 1);
        std::size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
        while (pos < head.size()) {
            std::size_t e = head.find("\r\n", pos);
            // The last header has no line end of its own, as the head was cut off before the blank
            // line.
            if (e == std::string::npos) e = head.size();
            std::string line = head.substr(pos, e - pos);
            pos = e + 2;
            auto colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string v = line.substr(colon + 1);
            while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.erase(0, 1);
            while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
            req.headers.emplace_back(line.substr(0, colon), v);
        }
        std::size_t contentLength = 0;
        if (req.HasHeader("Content-Length")) contentLength = std::stoul(req.Header("Content-Length"));
        bool chunked = IEquals(req.Header("Transfer-Encoding"), "chunked");
        if (chunked) {
            // Minimal chunked decoding.
            for (;;) {
                std::size_t le;
                while ((le = buf.find("\r\n")) == std::string::npos) {
                    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
                    if (n <= 0) { closeFd(); return; }
                    buf.append(chunk, static_cast<std::size_t>(n));
                }
                // The size is hexadecimal, so "1a" means 26 bytes. Parsing stops at the first
                // other character, which skips an extension after ";".
                std::size_t size = std::stoul(buf.substr(0, le), nullptr, 16);
                buf.erase(0, le + 2);
                // The two extra bytes are the line end that follows the chunk's data. It is waited
                // for and removed, but not added to the body.
                while (buf.size() < size + 2) {
                    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
                    if (n <= 0) { closeFd(); return; }
                    buf.append(chunk, static_cast<std::size_t>(n));
                }
                req.body.append(buf, 0, size);
                buf.erase(0, size + 2);
                if (size == 0) break;
            }
        } else {
            while (buf.size() < contentLength) {
                ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
                if (n <= 0) { closeFd(); return; }
                buf.append(chunk, static_cast<std::size_t>(n));
            }
            req.body = buf.substr(0, contentLength);
            buf.erase(0, contentLength);
        }
        // A release from the moment the request can be seen frees it, even
        // one that comes before this thread gets to its stall.
        std::uint64_t gen = 0;
        {
            std::lock_guard lk(mu_);
            requests_.push_back(req);
            // Read under the lock that makes the request visible. If gen is 0 and a test sees the
            // request and releases, releaseGen_ becomes 1 and the wait below ends at once.
            gen = releaseGen_;
            cv_.notify_all();
        }
        FakeReply reply = NextReply(req);
        {
            std::unique_lock lk(mu_);
            if (reply.delay.count() > 0) {
                // Only Stop() cuts a delay short; ReleaseStalled() has no effect on it. A stall,
                // if asked for as well, begins after the delay.
                cv_.wait_for(lk, reply.delay, [&] { return stopping_; });
            }
            if (reply.stall && !releaseAll_) {
                ++stalled_;
                cv_.wait(lk, [&] { return stopping_ || releaseAll_ || releaseGen_ != gen; });
                --stalled_;
            }
            if (stopping_) {
                lk.unlock();
                closeFd();
                return;
            }
        }
        if (reply.kind == FakeReply::Kind::CloseAtOnce) {
            closeFd();
            return;
        }
        if (reply.kind == FakeReply::Kind::Garbage) {
            SendAll(fd, "\x01\x02 this is not HTTP \xff\xfe\r\n\r\n");
            closeFd();
            return;
        }
        std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + Reason(reply.status) + "\r\n";
        if (!reply.contentType.empty()) out += "Content-Type: " + reply.contentType + "\r\n";
        for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
        // The full size is announced even when CloseMidBody sends half: a body of 11 bytes
        // declares 11 and sends 5, so the client sees the connection end early.
        out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n";
        if (reply.kind == FakeReply::Kind::CloseMidBody) {
            out += reply.body.substr(0, reply.body.size() / 2);
            SendAll(fd, out);
            closeFd();
            return;
        }
        // A HEAD reply keeps the length of the body but leaves the body out.
        if (req.method != "HEAD") out += reply.body;
        if (!SendAll(fd, out)) {
            closeFd();
            return;
        }
        if (IEquals(req.Header("Connection"), "close")) {
            closeFd();
            return;
        }
    }
}

}  // namespace testsupport
