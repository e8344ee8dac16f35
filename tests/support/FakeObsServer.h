// FakeObsServer: an in-process obs-websocket 5 server on 127.0.0.1:0 for
// tests. It speaks the opening handshake with or without a password, closes
// with 4009 / 4010 / 4007 and OBS's reasons, answers each request type from a
// script (success with data, an error status, late, never, or by dropping the
// socket), sends unasked events, and records every request with its fields.
//
// Threads: the server runs on its own I/O thread; every member may be called
// from the test's thread at any time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

class FakeObsServer {
public:
    struct Options {
        std::string password;           // empty: no authentication
        std::int64_t rpcVersion = 1;    // offered in Hello
        std::int64_t acceptedRpcVersion = 0;  // the only one Identify may ask for (0: the offered one)
        bool answerUpgrade = true;      // false: accept TCP but never answer the upgrade
        bool sendIdentified = true;     // false: withhold Identified after a good Identify
        std::string hello;              // raw first frame instead of the Hello (empty: a real Hello)
        // Set: once identified, the server stops speaking WebSocket: it
        // writes `beforeClientClose` raw and reads the raw socket; when the
        // client's close frame comes, it writes these raw bytes (frames of
        // its own making; empty: nothing) instead of a close reply, and keeps
        // the socket open.
        std::optional<std::string> atClientClose;
        std::string beforeClientClose;
    };

    // How one request is answered.
    struct Reply {
        enum class Kind {
            Answer,       // a RequestResponse after `delay`
            Stall,        // no answer at all
            Drop,         // the TCP connection is cut without a close frame
            Close,        // a close frame with `closeCode` and `closeReason`
        };
        Kind kind = Kind::Answer;
        int code = 100;
        std::string comment;        // sent when not empty
        std::string data;           // responseData JSON text; empty: no member
        std::chrono::milliseconds delay{0};
        int closeCode = 1001;
        std::string closeReason = "Server stopping.";
        // Raw frames sent just before the answer (malformed JSON, stray
        // answers, events ...); "<binary>" sends a binary frame.
        std::vector<std::string> before;

        static Reply Ok(std::string data = {}) {
            Reply r;
            r.data = std::move(data);
            return r;
        }
        static Reply Error(int code, std::string comment = {}) {
            Reply r;
            r.code = code;
            r.comment = std::move(comment);
            return r;
        }
        static Reply Of(Kind k) {
            Reply r;
            r.kind = k;
            return r;
        }
    };

    struct Received {
        int connection = 0;          // 1 for the first accepted connection
        std::string type;
        std::string id;
        std::string data;            // requestData as JSON text; empty when absent
    };

    FakeObsServer();
    explicit FakeObsServer(Options options);
    ~FakeObsServer();
    FakeObsServer(const FakeObsServer&) = delete;
    FakeObsServer& operator=(const FakeObsServer&) = delete;

    // "127.0.0.1:PORT", the form ObsConfig::Url takes.
    std::string Url() const;
    std::uint16_t Port() const;

    // Answers every later request of this type with `reply` (default:
    // success without data).
    void On(const std::string& type, Reply reply);
    // Answers only the next request of this type with `reply`; queued
    // one-shot replies are used before the standing one.
    void Once(const std::string& type, Reply reply);

    // Sends an event (op 5) of this type to every identified connection.
    void SendEvent(const std::string& eventType, int count = 1);
    // Cuts every connection without a close frame.
    void DropAll();

    std::vector<Received> Requests() const;
    std::vector<std::string> RequestTypes() const;
    void ClearRequests();
    // The last Identify message's "d" object as JSON text.
    std::string LastIdentify() const;
    // Accepted WebSocket connections so far / still open.
    int Connections() const;
    int OpenConnections() const;
    // Close codes the clients sent, in order.
    std::vector<int> ClientCloseCodes() const;
    // Most requests one connection had unanswered at the same time.
    int MaxOutstanding() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace testsupport
