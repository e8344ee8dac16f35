// A small blocking WebSocket client for tests (Beast underneath, kept out of
// this header). Every call waits at most its limit; nothing sleeps.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

class WsTestClient {
public:
    struct Options {
        std::vector<std::pair<std::string, std::string>> headers;  // extra handshake headers
        int receiveBuffer = 0;  // SO_RCVBUF before connecting (0: system default)
        std::chrono::milliseconds limit{5000};
    };
    // Connects to 127.0.0.1:port and performs the handshake for `target`.
    WsTestClient(std::uint16_t port, const std::string& target);
    WsTestClient(std::uint16_t port, const std::string& target, Options opt);
    ~WsTestClient();
    WsTestClient(const WsTestClient&) = delete;
    WsTestClient& operator=(const WsTestClient&) = delete;

    bool Connected() const;
    // HTTP status of the handshake answer (101 on success).
    int HandshakeStatus() const;
    // The last error text ("" when none).
    std::string LastError() const;

    bool Send(const std::string& text);
    bool SendBinary(const std::string& data);
    // One text message sent as one frame per piece.
    bool SendFragmented(const std::vector<std::string>& pieces);
    // The next message, or nothing on error, close or time-out (see LastError).
    std::optional<std::string> Read();
    std::optional<std::string> Read(std::chrono::milliseconds limit);
    // The close code the server sent (0: none received).
    int CloseCode() const;
    // Sends a close frame with `code` (0: without a status) and waits for the answer.
    bool Close(int code = 1000, const std::string& reason = "");
    // Drops the TCP connection without a close frame.
    void Drop();
    // Sends a close frame with `code` (0: without a status) and reads up to the
    // server's close frame, leaving the TCP connection open: a client that
    // waits for the server to drop it. False when no close frame came.
    bool SendCloseFrame(int code);
    // Reads (and drops) messages until the connection ends; false when it is
    // still open after `limit` (the time-out then closes it).
    bool WaitEnded(std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
    // True when the server drops the TCP connection within `limit`.
    bool DroppedByServer(std::chrono::milliseconds limit);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace testsupport
