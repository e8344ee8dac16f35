// WsClient: one outbound WebSocket connection (ws://, text and binary
// messages), served by an I/O thread of its own so that a peer which stops
// answering holds up nobody but its own callers.
//
// Threads: New, Dial and Stop may be called from any thread but the client's
// own; Send and Drop from any thread, its handlers included. The handlers run
// on the client's I/O thread, one at a time; none runs once Stop has returned.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "core/Result.h"

namespace httpfw {

// Category of the close code a peer sent when it ended the connection: the
// cause of the "websocket: close CODE[: reason]" error.
const std::error_category& WsCloseCategory();

struct WsClientOptions {
    std::chrono::milliseconds dial{45000};  // name resolution, TCP connect and the upgrade together
    // How long Stop waits for the peer to answer the close frame before it
    // drops the socket.
    std::chrono::milliseconds closeLimit{2000};
    std::size_t maxMessage = 64u * 1024u * 1024u;
};

struct WsClientHandlers {
    std::function<void()> onOpen;  // the upgrade succeeded
    // Each message whole; `text` tells a text message from a binary one. The
    // view is valid during the call only.
    std::function<void(std::string_view message, bool text)> onMessage;
    // Once, when the connection is over, with why: "dial ws://HOST:PORT: ...",
    // "websocket: close CODE[: reason]" or "websocket: <what failed>". A
    // connection that Stop has to cut short may end without it.
    std::function<void(core::Error why)> onEnd;
};

class WsClient {
public:
    // A client that has not dialled yet, so that its handlers can be given
    // the client itself before any of them runs.
    static std::unique_ptr<WsClient> New(WsClientOptions options, WsClientHandlers handlers);

    // Starts dialling ws://hostPort + path and returns at once; once only.
    // `hostPort` is "host:port" (port 80 when absent; an IPv6 host in brackets).
    void Dial(std::string_view hostPort, std::string path);

    // Queues a text message; once a close has been queued, messages are dropped.
    void Send(std::string text);

    // Drops the socket at once, without a close frame: a peer that broke the
    // protocol above this layer is not waited for.
    void Drop();

    // Sends a close frame (1000), waits up to the close limit for the peer's
    // answer, drops the socket and ends the I/O thread. Returns within about
    // the close limit + 0.7 s whatever the peer does; later calls return at once.
    void Stop();

    ~WsClient();
    WsClient(const WsClient&) = delete;
    WsClient& operator=(const WsClient&) = delete;

    struct Impl;

private:
    explicit WsClient(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace httpfw
