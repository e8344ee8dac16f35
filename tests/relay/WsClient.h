// A small WebSocket client for the tests of the relay, on its own I/O thread.
// It reads every message into a queue unless told to stop reading, so that a
// test can play a client that has stopped reading.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace relaytest {

struct WsClientOptions {
    std::vector<std::pair<std::string, std::string>> headers;  // extra upgrade headers
    bool read = true;        // false: never reads a message
    int receiveBuffer = 0;   // SO_RCVBUF before connecting (0: the system's)
};

class WsClient {
public:
    // Connects to ws://127.0.0.1:port + target; fails with the handshake's error text.
    static std::unique_ptr<WsClient> Connect(std::uint16_t port, const std::string& target,
                                             WsClientOptions opt, std::string* error);
    static std::unique_ptr<WsClient> Connect(std::uint16_t port, const std::string& target) {
        return Connect(port, target, {}, nullptr);
    }
    ~WsClient();
    WsClient(const WsClient&) = delete;
    WsClient& operator=(const WsClient&) = delete;

    bool SendText(const std::string& text);
    bool SendBinary(const std::string& data);
    // The next message received, or none when `limit` passes or the connection ended.
    std::optional<std::string> Next(std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
    // Every message received so far (taken from the queue).
    std::vector<std::string> Drain();
    // True once the server closed the connection or it broke.
    bool Ended() const;
    // Waits until the connection has ended.
    bool WaitEnded(std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) const;
    // Sends a close frame and waits for the end.
    void Close();

    struct Impl;

private:
    explicit WsClient(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace relaytest
