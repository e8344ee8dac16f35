// Test helpers for the listener: an App serving on 127.0.0.1:0 in a thread of
// its own, and a raw TCP client that speaks bytes.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "httpfw/Http.h"

namespace loopback {

class Served {
public:
    explicit Served(httpfw::App& app);
    ~Served();
    std::uint16_t Port() const { return port_; }
    // Shuts the app down and returns what Listen returned.
    core::Status Stop();

private:
    httpfw::App& app_;
    std::thread thread_;
    core::Status result_;
    std::uint16_t port_ = 0;
    bool stopped_ = false;
};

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

private:
    int fd_ = -1;
    std::string pending_;
};

// "HTTP/1.1 200 OK\r\n..." -> 200; 0 when not a response.
int StatusOf(const std::string& response);
std::string BodyOf(const std::string& response);

}  // namespace loopback
