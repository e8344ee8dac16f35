// A raw TCP client that speaks bytes, for the listener's tests.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "httpfw/Http.h"

namespace loopback {

class RawClient {
public:
    explicit RawClient(std::uint16_t port);
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;
    bool Send(const std::string& bytes);
    // One whole response (headers, then Content-Length bytes), or "" if the
    // connection closed or nothing came within `ms`.
    std::string ReadResponse(int ms = 5000);
    // True when the server closed the connection within `ms`.
    bool ClosedByPeer(int ms = 5000);
    // Exactly `n` bytes, or fewer if the connection closed or `ms` passed.
    std::string ReadBytes(std::size_t n, int ms = 5000);

private:
    int fd_ = -1;
    std::string pending_;
};

// "HTTP/1.1 200 OK\r\n..." -> 200; 0 when not a response.
int StatusOf(const std::string& response);
std::string BodyOf(const std::string& response);

}  // namespace loopback
