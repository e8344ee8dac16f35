// A small HTTP/1.1 server for tests, on 127.0.0.1 with a port of its own.
// It records every request and answers from a queue of scripted replies, or
// from a handler function; it can delay, stall until released, close before
// answering, close in the middle of a body, or send garbage.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

struct RecordedRequest {
    std::string method;
    std::string target;  // path and query as sent
    std::string path;    // without the query
    std::string query;   // without "?"
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // First header with this name (letter case ignored), or "".
    std::string Header(const std::string& name) const;
    bool HasHeader(const std::string& name) const;
};

struct FakeReply {
    enum class Kind {
        Normal,       // status line, headers, body
        CloseAtOnce,  // close the connection without answering
        CloseMidBody, // announce the whole body, send half of it, close
        Garbage,      // bytes that are not HTTP, then close
    };
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::milliseconds delay{0};  // wait before answering
    bool stall = false;                  // wait until ReleaseStalled() (or the server stops)
    Kind kind = Kind::Normal;

    static FakeReply Json(std::string body, int status = 200) {
        FakeReply r;
        r.status = status;
        r.body = std::move(body);
        return r;
    }
};

class FakeHttpServer {
public:
    using Handler = std::function<FakeReply(const RecordedRequest&)>;

    FakeHttpServer();
    ~FakeHttpServer();
    FakeHttpServer(const FakeHttpServer&) = delete;
    FakeHttpServer& operator=(const FakeHttpServer&) = delete;

    // "http://127.0.0.1:PORT"
    std::string BaseUrl() const;
    std::uint16_t Port() const { return port_; }

    // Replies are taken from the queue in order; when it is empty the handler
    // answers; without a handler the answer is 404 with an empty body.
    void Enqueue(FakeReply reply);
    void SetHandler(Handler h);

    std::vector<RecordedRequest> Requests() const;
    std::size_t RequestCount() const;
    // Forgets the requests recorded so far.
    void ClearRequests();
    // Waits until at least `n` requests have arrived.
    bool WaitForRequests(std::size_t n,
                         std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) const;
    // How many connections have been accepted so far.
    std::size_t ConnectionCount() const;
    // Lets every stalled reply go on (and later stalls pass at once when `forever`).
    void ReleaseStalled(bool forever = false);
    // How many replies are stalled right now.
    int Stalled() const;

    // Stops accepting and closes every connection (also called by the destructor).
    void Stop();

private:
    void AcceptLoop();
    void Serve(int fd);
    FakeReply NextReply(const RecordedRequest& req);

    int listenFd_ = -1;
    std::uint16_t port_ = 0;
    std::thread acceptor_;

    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::deque<FakeReply> queue_;
    Handler handler_;
    std::vector<RecordedRequest> requests_;
    std::vector<int> connFds_;
    std::vector<std::thread> conns_;
    bool stopping_ = false;
    bool releaseAll_ = false;
    std::uint64_t releaseGen_ = 0;
    int stalled_ = 0;
    std::size_t accepted_ = 0;
};

}  // namespace testsupport
