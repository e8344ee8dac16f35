// Refuses requests from anything but pages of this loopback server.
#include "httpfw/AppImpl.h"
#include "httpfw/Middleware.h"

namespace httpfw {

namespace {

// Cuts a Host value into name and port: "localhost:8080" gives "localhost" and "8080". A bracketed
// IPv6 name is taken up to its "]" first, since the address itself holds colons. The name must
// match whole, so "localhost.example" is refused, and so is an empty host.
bool IsLocalHost(std::string_view host) {
    while (!host.empty() && (host.front() == ' ' || host.front() == '\t')) host.remove_prefix(1);
    while (!host.empty() && (host.back() == ' ' || host.back() == '\t')) host.remove_suffix(1);
    std::string_view name = host;
    std::string_view port;
    if (!host.empty() && host.front() == '[') {
        std::size_t close = host.find(']');
        if (close == std::string_view::npos) return false;
        name = host.substr(0, close + 1);
        std::string_view rest = host.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return false;
            port = rest.substr(1);
        }
    } else {
        std::size_t colon = host.find(':');
        if (colon != std::string_view::npos) {
            name = host.substr(0, colon);
            port = host.substr(colon + 1);
        }
    }
    // An empty port passes, so "localhost:" is accepted. A bare "::1" fails here: it splits at its
    // first colon and leaves ":1" as the port.
    for (char ch : port) {
        if (ch < '0' || ch > '9') return false;
    }
    return IEquals(name, "localhost") || name == "127.0.0.1" || name == "[::1]";
}

bool ChangesState(std::string_view m) { return m == "POST" || m == "PUT" || m == "PATCH" || m == "DELETE"; }

}  // namespace

Handler LocalGuard(std::function<std::uint16_t()> port) {
    return [port = std::move(port)](Ctx& c) -> core::Status {
        auto forbidden = [] { return core::Status(core::Error::Http(403, "Forbidden")); };
        auto host = c.Header("Host");
        // HTTP/1.1 demands a Host header, so only older requests may go on without one.
        if (host) {
            if (!IsLocalHost(*host)) return forbidden();
        } else if (c.Req().version >= 11) {
            return forbidden();
        }
        if (ChangesState(c.Method()) || c.IsWebSocketUpgrade()) {
            if (auto origin = c.Header("Origin")) {
                // Asked for on each such request, because the guard can be registered before the
                // listener knows its port.
                std::string p = std::to_string(port());
                if (!IEquals(*origin, "http://localhost:" + p) && !IEquals(*origin, "http://127.0.0.1:" + p)) {
                    return forbidden();
                }
            }
        }
        return c.Next();
    };
}

Handler LocalGuard(std::uint16_t port) {
    return LocalGuard([port] { return port; });
}

}  // namespace httpfw
