// The composition root: NewHTTPServer creates every long-lived object of the
// program once, in a fixed order, connects them by pointer and builds the
// HTTP application. Nothing built here is torn down before the process ends.
#pragma once

#include <memory>
#include <stop_token>
#include <string>

#include "app/Settings.h"
#include "core/Result.h"
#include "httpfw/Http.h"

namespace events {
class ChatrubateWorker;
}

namespace app {

struct Server {
    std::string port;  // the listen suffix, ":18080"
    std::shared_ptr<httpfw::App> app;
    std::shared_ptr<events::ChatrubateWorker> chaturbateWorker;

    // Serves a socket taken with OpenListener until Shutdown, or fails with
    // the error OpenListener gave: "failed to listen: …" (a network-operation
    // error) when it could not bind.
    core::Status Serve(core::Result<httpfw::ListenSocket> socket) const;
    // Runs a request through the whole application in memory.
    core::Result<httpfw::Response> Test(httpfw::Request req, int msTimeout = 1000) const;
    // Stops serving; Serve then returns without error.
    core::Status Shutdown() const;
};

// Binds 127.0.0.1 + port (the listen suffix, ":18080") ahead of the rest of
// the start-up; Server::Serve then serves it.
core::Result<httpfw::ListenSocket> OpenListener(const std::string& port);

// `ctx` is the root cancellation, `port` the listen suffix (":18080"),
// `staticPath` the assets directory. Reads no file and cannot fail.
Server NewHTTPServer(std::stop_token ctx, const std::string& port, const std::string& staticPath,
                     const Settings& settings);
Server NewHTTPServer(std::stop_token ctx, const std::string& port, const std::string& staticPath);

}  // namespace app
