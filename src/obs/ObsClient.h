// Client: one obs-websocket 5 connection. Connect runs the opening handshake
// (Hello, authentication, Identify, Identified); Request sends one request and
// waits for the answer with its requestId; Disconnect closes with 1000.
//
// Threads: every member may be called from any thread and blocks its caller.
// The socket is served by the connection's own I/O thread, which also reads
// and drops OBS's events so that they never stall a request. Requests on one
// connection run one at a time: a second caller waits for the first answer.
// The request limit counts from the moment a caller's request is sent; the
// wait for its turn before that lasts as long as the requests ahead of it.
// A caller that finds several others already waiting for their turn fails
// at once (kTooManyWaiting), so that an OBS which has stopped answering holds
// at most a few callers' threads, and none of them for longer than the
// requests ahead of it and its own limit.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "core/Result.h"

namespace obs {

// The text after "request TYPE: " of a caller refused because too many
// others already wait for their turn on the connection.
inline constexpr std::string_view kTooManyWaiting = "too many requests waiting for OBS at once";

// Category of the WebSocket close code carried by a refused handshake
// (for example 4009 when OBS refuses the password).
const std::error_category& CloseCodeCategory();

// The protocol's name of a request status code ("Unknown" for codes not known).
std::string_view RequestStatusName(long long code);

// base64(sha256(base64(sha256(password + salt)) + challenge)); fails only
// when libcrypto cannot be loaded.
core::Result<std::string> AuthenticationString(std::string_view password, std::string_view salt,
                                               std::string_view challenge);

// Time limits of the obs-websocket client.
struct ClientLimits {
    std::chrono::milliseconds dial{45000};       // opening the socket and its upgrade
    std::chrono::milliseconds handshake{10000};  // Hello .. Identified
    std::chrono::milliseconds request{10000};    // waiting for one answer, from its send
};

class Client {
public:
    // Connects to ws://hostPort/ and identifies; the password is used only
    // for the authentication string and never appears in an error text.
    static core::Result<std::shared_ptr<Client>> Connect(std::string_view hostPort,
                                                         std::string_view password,
                                                         ClientLimits limits = {});

    // Sends a request with `requestData` (compact JSON object text; empty:
    // none) and returns the response data as JSON text ("{}" when OBS sent
    // none). Failures: "request TYPE: NAME (CODE)[: comment]", "request TYPE:
    // timeout waiting for response from server", "request TYPE: client already
    // disconnected", "request TYPE: " + kTooManyWaiting.
    core::Result<std::string> Request(std::string_view requestType, std::string_view requestData = {});

    // Sends a close frame (1000), marks the connection closed and ends its
    // I/O thread. Later requests fail at once.
    void Disconnect();

    // True once the connection has ended (closed by either side or broken).
    bool IsClosed() const;

    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    struct Impl;

private:
    explicit Client(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace obs
