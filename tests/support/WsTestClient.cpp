/*
 * Drives Beast's asynchronous WebSocket stream as a blocking client. RunOp starts one operation,
 * runs the io_context until it ends and leaves the outcome in ec and error, which the callers turn
 * into a bool or an empty optional. The constructor connects and shakes hands this way, and later
 * calls reuse the same stream. SendCloseFrame and DroppedByServer write below the WebSocket layer,
 * straight to TCP, so they belong at the end of a connection's use.
 */
#include "support/WsTestClient.h"

#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace testsupport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct WsTestClient::Impl {
    asio::io_context ioc;
    websocket::stream<beast::tcp_stream> ws{ioc};
    beast::flat_buffer buf;
    Options opt;
    bool connected = false;
    int status = 0;
    std::string error;
    beast::error_code ec;  // of the last operation

    // Runs one asynchronous operation to its end (or its time limit).
    template <class Start>
    bool RunOp(Start start, std::chrono::milliseconds limit) {
        beast::error_code result;
        bool done = false;
        beast::get_lowest_layer(ws).expires_after(limit);
        // The trailing pack swallows extra results such as byte counts, so one handler fits
        // connect, handshake, read and write.
        start([&](beast::error_code ec, auto&&...) {
            result = ec;
            done = true;
        });
        // A context that has run out of work stays stopped; without the restart, the next run
        // would return at once and the operation would never progress.
        ioc.restart();
        ioc.run();
        if (!done) result = asio::error::timed_out;
        ec = result;
        error = result ? result.message() : "";
        return !result;
    }
};

WsTestClient::WsTestClient(std::uint16_t port, const std::string& target) : WsTestClient(port, target, Options{}) {}

WsTestClient::WsTestClient(std::uint16_t port, const std::string& target, Options opt)
    : impl_(std::make_unique<Impl>()) {
    auto& im = *impl_;
    im.opt = std::move(opt);
    auto& sock = beast::get_lowest_layer(im.ws).socket();
    beast::error_code ec;
    sock.open(tcp::v4(), ec);
    // Set between open and connect, because TCP settles its window scaling while connecting.
    if (im.opt.receiveBuffer > 0) sock.set_option(asio::socket_base::receive_buffer_size(im.opt.receiveBuffer), ec);
    tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), port);
    // On a failed connect, connected stays false and status 0, with the reason in error.
    if (!im.RunOp([&](auto h) { beast::get_lowest_layer(im.ws).async_connect(ep, h); }, im.opt.limit)) return;
    auto headers = im.opt.headers;
    im.ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
        // set replaces a field of the same name, so the last of two equal names is the one sent.
        for (const auto& [k, v] : headers) req.set(k, v);
    }));
    websocket::response_type res;
    std::string host = "localhost:" + std::to_string(port);
    bool ok = im.RunOp([&](auto h) { im.ws.async_handshake(res, host, target, h); }, im.opt.limit);
    // A server that declines the upgrade, with 403 for example, fails the handshake but still
    // fills res, so the status is read even when ok is false.
    im.status = static_cast<int>(res.result_int());
    im.connected = ok;
    // Clears the deadline left by the handshake; RunOp sets a new one for each operation.
    beast::get_lowest_layer(im.ws).expires_never();
}

WsTestClient::~WsTestClient() = default;

bool WsTestClient::Connected() const { return impl_->connected; }
int WsTestClient::HandshakeStatus() const { return impl_->status; }
std::string WsTestClient::LastError() const { return impl_->error; }

int WsTestClient::CloseCode() const { return static_cast<int>(impl_->ws.reason().code); }

bool WsTestClient::Send(const std::string& text) {
    impl_->ws.text(true);
    return impl_->RunOp([&](auto h) { impl_->ws.async_write(asio::buffer(text), h); }, impl_->opt.limit);
}

bool WsTestClient::SendBinary(const std::string& data) {
    impl_->ws.binary(true);
    return impl_->RunOp([&](auto h) { impl_->ws.async_write(asio::buffer(data), h); }, impl_->opt.limit);
}

bool WsTestClient::SendFragmented(const std::vector<std::string>& pieces) {
    impl_->ws.text(true);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        // Three pieces give false, false, true, so only the last frame ends the message. An empty
        // list sends nothing and returns true.
        bool fin = i + 1 == pieces.size();
        if (!impl_->RunOp([&](auto h) { impl_->ws.async_write_some(fin, asio::buffer(pieces[i]), h); }, impl_->opt.limit))
            return false;
    }
    return true;
}

std::optional<std::string> WsTestClient::Read() { return Read(impl_->opt.limit); }

std::optional<std::string> WsTestClient::Read(std::chrono::milliseconds limit) {
    auto& im = *impl_;
    // The buffer is reused, and bytes left from an earlier read would otherwise precede this
    // message.
    im.buf.clear();
    if (!im.RunOp([&](auto h) { im.ws.async_read(im.buf, h); }, limit)) return std::nullopt;
    return beast::buffers_to_string(im.buf.data());
}

bool WsTestClient::Close(int code, const std::string& reason) {
    websocket::close_reason cr;
    if (code != 0) {
        cr.code = static_cast<std::uint16_t>(code);
        cr.reason = reason;
    }
    return impl_->RunOp([&](auto h) { impl_->ws.async_close(cr, h); }, impl_->opt.limit);
}

bool WsTestClient::SendCloseFrame(int code) {
    auto& im = *impl_;
    // A masked close frame, written on the socket itself so that the client
    // side does not then wait for the server as a whole close would.
    std::string payload;
    // The code goes high byte first: 1000 is 0x03E8, sent as 0x03 0xE8.
    if (code != 0) payload = {static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
    const unsigned char mask[4] = {0x1f, 0x2e, 0x3d, 0x4c};
    // 0x88 is the final-frame bit plus opcode 8, close. The second byte is the mask bit plus the
    // length, so 0x82 with a code and 0x80 without.
    std::string frame = {static_cast<char>(0x88), static_cast<char>(0x80 | payload.size())};
    frame.append(reinterpret_cast<const char*>(mask), 4);
    // Client frames must be masked: 0x03 ^ 0x1f gives 0x1c and 0xE8 ^ 0x2e gives 0xC6.
    for (std::size_t i = 0; i < payload.size(); ++i) frame.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
    auto& stream = beast::get_lowest_layer(im.ws);
    if (!im.RunOp([&](auto h) { asio::async_write(stream, asio::buffer(frame), h); }, im.opt.limit)) return false;
    // The server's frames (unmasked) up to its close frame.
    std::string in;
    for (;;) {
        while (in.size() >= 2) {
            std::size_t len = static_cast<unsigned char>(in[1]) & 0x7f;
            std::size_t head = 2;
            // Lengths up to 125 sit in the second byte; 126 means the next 2 bytes hold the length
            // and 127 the next 8, high byte first. Bytes 0x01 0x00 give 256, making head 4 and the
            // whole frame 260 bytes.
            if (len == 126 || len == 127) {
                std::size_t n = len == 126 ? 2 : 8;
                if (in.size() < 2 + n) break;
                len = 0;
                for (std::size_t i = 0; i < n; ++i) len = len << 8 | static_cast<unsigned char>(in[2 + i]);
                head += n;
            }
            // An incomplete frame stays in the buffer until the next read adds to it.
            if (in.size() < head + len) break;
            if ((static_cast<unsigned char>(in[0]) & 0x0f) == 0x8) return true;
            in.erase(0, head + len);
        }
        char buf[4096];
        std::size_t got = 0;
        if (!im.RunOp([&](auto h) {
                // RunOp's handler drops the byte count, so this wrapper saves it in got before
                // passing the error on.
                stream.async_read_some(asio::buffer(buf), [&got, h](beast::error_code ec, std::size_t n) mutable {
                    got = n;
                    h(ec);
                });
            }, im.opt.limit)) {
            return false;
        }
        in.append(buf, got);
    }
}

bool WsTestClient::WaitEnded(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Recomputed each round, so all reads share one limit and a server that keeps sending
        // cannot extend it.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= std::chrono::milliseconds(0)) return false;
        if (Read(left)) continue;
        // A time-out means the connection was still open; another error, such as a close or reset,
        // means it ended. Both codes are checked because the stream reports the first and RunOp
        // sets the second.
        return impl_->ec != beast::error::timeout && impl_->ec != asio::error::timed_out;
    }
}

bool WsTestClient::DroppedByServer(std::chrono::milliseconds limit) {
    auto& im = *impl_;
    auto deadline = std::chrono::steady_clock::now() + limit;
    auto& sock = beast::get_lowest_layer(im.ws).socket();
    // A server that only shuts down its sending side still takes bytes in; once
    // it has closed the socket, the bytes are refused (a reset), and the next
    // write fails.
    while (std::chrono::steady_clock::now() < deadline) {
        beast::error_code ec;
        const char probe = 0;
        // The bare byte is not a WebSocket frame, so ordinary messages cannot follow it.
        sock.write_some(asio::buffer(&probe, 1), ec);
        if (ec) return true;
        // The write that provokes a reset can itself succeed; the pause lets the reset arrive
        // before the next one.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

void WsTestClient::Drop() {
    beast::error_code ec;
    beast::get_lowest_layer(impl_->ws).socket().close(ec);
}

}  // namespace testsupport
