/*
 * Drives a WebSocket stream from one background thread and hands what it receives to the calling
 * thread. Connect opens the socket and does the handshake on the caller's thread, starts the first
 * read and only then the I/O thread; from there on the stream is touched through OnIo or a read
 * handler. Received messages and the end of the connection come back through a queue and a flag,
 * both under mu, with cv waking the waiters.
 */
#include "WsClient.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace relaytest {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct WsClient::Impl {
    asio::io_context io;
    websocket::stream<tcp::socket> ws{io};
    beast::flat_buffer buf;
    std::thread thread;

    mutable std::mutex mu;  // guards messages, ended
    mutable std::condition_variable cv;
    std::deque<std::string> messages;
    bool ended = false;

    // Keeps one read pending: the handler queues the message, empties the buffer for the next one
    // and starts the read again. It does so while holding mu, which works because async_read never
    // runs its handler inside the starting call. An error ends the chain and sets ended.
    void ReadNext() {
        ws.async_read(buf, [this](beast::error_code ec, std::size_t) {
            std::lock_guard lk(mu);
            if (ec) {
                ended = true;
                cv.notify_all();
                return;
            }
            messages.push_back(beast::buffers_to_string(buf.data()));
            buf.consume(buf.size());
            cv.notify_all();
            ReadNext();
        });
    }

    // Runs `fn` on the I/O thread and waits for it.
    template <class F>
    auto OnIo(F fn) {
        // The posted lambda refers to locals of this frame, which stay alive because get() blocks
        // until the value is set. Called from the I/O thread itself, this would wait for ever.
        std::promise<decltype(fn())> p;
        auto fut = p.get_future();
        asio::post(io, [&] {
            if constexpr (std::is_void_v<decltype(fn())>) {
                fn();
                p.set_value();
            } else {
                p.set_value(fn());
            }
        });
        return fut.get();
    }
};

WsClient::WsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WsClient::~WsClient() {
    impl_->OnIo([this] {
        beast::error_code ec;
        beast::get_lowest_layer(impl_->ws).close(ec);
    });
    impl_->io.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

std::unique_ptr<WsClient> WsClient::Connect(std::uint16_t port, const std::string& target, WsClientOptions opt,
                                            std::string* error) {
    auto impl = std::make_unique<Impl>();
    beast::error_code ec;
    auto& sock = beast::get_lowest_layer(impl->ws);
    sock.open(tcp::v4(), ec);
    // The size is set between open and connect, because TCP settles its window scaling while
    // connecting.
    if (!ec && opt.receiveBuffer > 0) sock.set_option(asio::socket_base::receive_buffer_size(opt.receiveBuffer), ec);
    if (!ec) sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (!ec) {
        impl->ws.set_option(websocket::stream_base::decorator([h = opt.headers](websocket::request_type& req) {
            for (const auto& [k, v] : h) req.set(k, v);
        }));
        impl->ws.read_message_max(64 * 1024 * 1024);
        impl->ws.handshake("127.0.0.1:" + std::to_string(port), target, ec);
    }
    if (ec) {
        if (error) *error = ec.message();
        return nullptr;
    }
    auto* raw = impl.get();
    // The first read is started before the thread exists, so nothing else can touch the stream
    // yet. With reading off, the work guard below keeps run() from returning for want of work.
    if (opt.read) raw->ReadNext();
    raw->thread = std::thread([raw] {
        auto guard = asio::make_work_guard(raw->io);
        raw->io.run();
    });
    return std::unique_ptr<WsClient>(new WsClient(std::move(impl)));
}

bool WsClient::SendText(const std::string& text) {
    return impl_->OnIo([&] {
        beast::error_code ec;
        impl_->ws.text(true);
        impl_->ws.write(asio::buffer(text), ec);
        return !ec;
    });
}

bool WsClient::SendBinary(const std::string& data) {
    return impl_->OnIo([&] {
        beast::error_code ec;
        impl_->ws.binary(true);
        impl_->ws.write(asio::buffer(data), ec);
        return !ec;
    });
}

std::optional<std::string> WsClient::Next(std::chrono::milliseconds limit) {
    std::unique_lock lk(impl_->mu);
    // An ended connection wakes the waiter too, but messages still queued are handed out before
    // nullopt is returned.
    impl_->cv.wait_for(lk, limit, [&] { return !impl_->messages.empty() || impl_->ended; });
    if (impl_->messages.empty()) return std::nullopt;
    std::string m = std::move(impl_->messages.front());
    impl_->messages.pop_front();
    return m;
}

std::vector<std::string> WsClient::Drain() {
    std::lock_guard lk(impl_->mu);
    std::vector<std::string> out(std::make_move_iterator(impl_->messages.begin()),
                                 std::make_move_iterator(impl_->messages.end()));
    impl_->messages.clear();
    return out;
}

bool WsClient::Ended() const {
    std::lock_guard lk(impl_->mu);
    return impl_->ended;
}

bool WsClient::WaitEnded(std::chrono::milliseconds limit) const {
    std::unique_lock lk(impl_->mu);
    return impl_->cv.wait_for(lk, limit, [&] { return impl_->ended; });
}

void WsClient::Close() {
    // The close handler does nothing: ended is set by the pending read when it fails, and that is
    // what WaitEnded waits for.
    impl_->OnIo([this] {
        impl_->ws.async_close(websocket::close_code::normal, [](beast::error_code) {});
    });
    WaitEnded();
}

}  // namespace relaytest
