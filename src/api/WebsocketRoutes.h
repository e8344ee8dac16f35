// The WebSocket routes: the upgrade check for every path beginning "/ws" and
// the endpoint GET "/ws/:id" that hands each connection to the hub.
#pragma once

#include <memory>

#include "httpfw/Http.h"
#include "relay/WsApp.h"

namespace api {

// Registers the routes on `a` for the hub `wsApp`; call after all other routes.
void WebsocketRoutes(httpfw::App& a, std::shared_ptr<relay::WsApp> wsApp);

// The middleware: a request that is not a WebSocket upgrade fails with 426
// "Upgrade Required"; an upgrade gets the request-local value "allowed" = true.
httpfw::Handler UpgradeRequired();
// The endpoint: upgrades and runs the connection handler for the hub.
httpfw::Handler ConnectWebsocket(std::shared_ptr<relay::WsApp> wsApp);

}  // namespace api
