// Internal to the HTTP layer: the listener and the hand-over of an upgraded
// connection to the WebSocket code. Only the .cpp files of this folder
// include it (it brings in Asio and Beast).
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "httpfw/AppImpl.h"

namespace httpfw {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Each I/O thread runs an io_context of its own; a connection stays on the
// thread that accepted it, so its handlers never run concurrently and need
// no strand.
using Executor = asio::io_context::executor_type;
using Socket = tcp::socket::rebind_executor<Executor>::other;
using Stream = beast::basic_stream<tcp, Executor, beast::unlimited_rate_policy>;

// An upgraded connection that may outlive the listener in its owner's hands;
// Detach lets go of its socket while the I/O context still exists.
class Detachable {
public:
    virtual ~Detachable() = default;
    virtual void Detach() = 0;
};

// A connection that can be asked, from any thread, to close if it has been
// waiting for a request, with no byte of it read, since before `cutoff`.
class Sheddable {
public:
    virtual ~Sheddable() = default;
    virtual void ShedIfIdleSince(std::chrono::steady_clock::time_point cutoff) = 0;
};

class Server {
public:
    Server(App::Impl& app, int ioThreads);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    void Track(std::weak_ptr<Detachable> c);
    // Connections that may be shed when file descriptors run out; only the
    // accept handler (on I/O context 0) calls it.
    void TrackHttp(std::weak_ptr<Sheddable> c);
    std::size_t Threads() const { return ctxs_.size(); }
    asio::io_context& Io(std::size_t i) { return *ctxs_[i]; }
    // Runs I/O context i on the calling thread until the server stops.
    void Run(std::size_t i);
    tcp::acceptor& Acceptor() { return acceptor_; }
    void Accept();
    void Stop();

private:
    App::Impl& app_;
    std::vector<std::unique_ptr<asio::io_context>> ctxs_;
    std::vector<asio::executor_work_guard<Executor>> guards_;
    tcp::acceptor acceptor_;
    asio::steady_timer backoff_;
    std::size_t next_ = 0;
    std::mutex trackedMu_;
    std::vector<std::weak_ptr<Detachable>> tracked_;
    std::size_t pruneAt_ = 64;
    // The accept handler's own: HTTP connections, for shedding idle ones.
    std::vector<std::weak_ptr<Sheddable>> http_;
    std::size_t httpPruneAt_ = 64;
    void ShedIdleConnections();
};

// Performs the WebSocket handshake on a connection whose request the chain
// accepted for an upgrade, then runs the connection.
void StartWebSocket(App::Impl& app, Stream stream, http::request<http::string_body> req,
                    RequestView view, WsHandler handler);

}  // namespace httpfw
