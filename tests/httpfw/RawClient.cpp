#include "RawClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/TestSupport.h"

namespace loopback {

RawClient::RawClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
}

RawClient::~RawClient() {
    if (fd_ >= 0) ::close(fd_);
}

bool RawClient::Send(const std::string& bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
        // One send may take part of the bytes, so off moves on by n. MSG_NOSIGNAL turns a closed
        // peer into an error return here, where SIGPIPE would end the test process.
        ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<std::size_t>(n);
    }
    return true;
}

std::string RawClient::ReadResponse(int ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        // Search before polling: an earlier recv may already have brought in the whole next
        // response.
        std::size_t end = pending_.find("\r\n\r\n");
        if (end != std::string::npos) {
            std::size_t len = 0;
            std::string head = pending_.substr(0, end);
            // Lowers a copy, so the header is found in any case and the returned response keeps
            // its own.
            for (auto& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            std::size_t cl = head.find("content-length:");
            if (cl != std::string::npos) len = std::stoul(head.substr(cl + 15));
            // With the blank line at 40 and a length of 5, 40 + 4 + 5 = 49 bytes must be there. No
            // Content-Length counts as 0.
            if (pending_.size() >= end + 4 + len) {
                std::string out = pending_.substr(0, end + 4 + len);
                pending_.erase(0, end + 4 + len);
                return out;
            }
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return "";
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
        char buf[65536];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return "";
        pending_.append(buf, static_cast<std::size_t>(n));
    }
}

std::string RawClient::ReadBytes(std::size_t n, int ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (pending_.size() < n) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buf[65536];
        ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
        if (got <= 0) break;
        pending_.append(buf, static_cast<std::size_t>(got));
    }
    std::string out = pending_.substr(0, std::min(n, pending_.size()));
    pending_.erase(0, out.size());
    return out;
}

bool RawClient::ClosedByPeer(int ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char buf[4096];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        // 0 is an orderly close and a negative result a reset; both count as closed.
        if (n <= 0) return true;
    }
}

int StatusOf(const std::string& r) {
    // rfind from position 0 tests the prefix alone. "HTTP/1.1 200" is 12 characters, with the
    // status at 9 to 11.
    if (r.rfind("HTTP/1.", 0) != 0 || r.size() < 12) return 0;
    return std::stoi(r.substr(9, 3));
}

std::string BodyOf(const std::string& r) {
    std::size_t end = r.find("\r\n\r\n");
    return end == std::string::npos ? "" : r.substr(end + 4);
}

}  // namespace loopback
