// Internal to the HTTP layer: the listener and the hand-over of an upgraded
// connection to the WebSocket code. Only the .cpp files of this folder
// include it (it brings in Asio and Beast).
#pragma once

#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "httpfw/AppImpl.h"

namespace httpfw {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

class Server {
public:
    explicit Server(App::Impl& app) : app_(app), acceptor_(ioc_) {}
    asio::io_context& Io() { return ioc_; }
    tcp::acceptor& Acceptor() { return acceptor_; }
    void Accept();
    void Stop();

private:
    App::Impl& app_;
    asio::io_context ioc_;
    tcp::acceptor acceptor_;
};

// Performs the WebSocket handshake on a connection whose request the chain
// accepted for an upgrade, then runs the connection.
void StartWebSocket(App::Impl& app, beast::tcp_stream stream, http::request<http::string_body> req,
                    const Ctx& ctx, WsHandler handler);

}  // namespace httpfw
