/*
 * Admits only WebSocket upgrades under "/ws" and hands each opened connection to the hub. The
 * middleware runs first and marks the request; the endpoint then upgrades it and logs the mark,
 * the id and the "v" query before the hub takes the socket.
 */
#include "api/WebsocketRoutes.h"

#include <any>
#include <string>
#include <utility>

#include "core/Log.h"

namespace api {

namespace {

std::string LocalText(const std::any* v) {
    if (!v) return "<nil>";
    if (const bool* b = std::any_cast<bool>(v)) return *b ? "true" : "false";
    if (const std::string* s = std::any_cast<std::string>(v)) return *s;
    return "<nil>";
}

}  // namespace

httpfw::Handler UpgradeRequired() {
    return [](httpfw::Ctx& c) -> core::Status {
        if (!c.IsWebSocketUpgrade()) return core::Error::Http(426, "Upgrade Required");
        c.SetLocal("allowed", true);
        return c.Next();
    };
}

httpfw::Handler ConnectWebsocket(std::shared_ptr<relay::WsApp> wsApp) {
    return [wsApp = std::move(wsApp)](httpfw::Ctx& c) -> core::Status {
        // Checked again so that the handler also refuses plain requests when used without the
        // middleware.
        if (!c.IsWebSocketUpgrade()) return core::Error::Http(426, "Upgrade Required");
        return c.UpgradeWebSocket([wsApp](std::shared_ptr<httpfw::IWebSocket> ws) {
            // The request view is obtained from the socket object, so it is read before ws is
            // moved away.
            const httpfw::RequestView& req = ws->Handshake();
            core::Log(LocalText(req.Local("allowed")));
            core::Log(req.Param("id"));
            core::Log(req.Query("v").value_or(""));
            return wsApp->HandleConnect(std::move(ws));
        });
    };
}

void WebsocketRoutes(httpfw::App& a, std::shared_ptr<relay::WsApp> wsApp) {
    a.Use("/ws", UpgradeRequired());
    a.Root().Get("/ws/:id", ConnectWebsocket(std::move(wsApp)), httpfw::Blocking::Never);
}

}  // namespace api
