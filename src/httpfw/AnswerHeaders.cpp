// The headers every answer of the server carries: no content sniffing, and
// HTML pages that only a page of this server may frame.
#include "httpfw/AppImpl.h"
#include "httpfw/Middleware.h"

namespace httpfw {

Handler AnswerHeaders() {
    return [](Ctx& c) -> core::Status {
        core::Status st = NextGuarded(c);
        if (!st) {
            try {
                c.Application().Options().errorHandler(c, st.error());
            } catch (...) {
                c.Res().status = 500;
            }
        }
        Response& r = c.Res();
        if (r.status == 101) return core::Ok();  // the WebSocket handshake writes its own answer
        r.SetHeader("X-Content-Type-Options", "nosniff");
        std::string_view type = r.Header("Content-Type").value_or("");
        if (type.size() >= 9 && IEquals(type.substr(0, 9), "text/html")) {
            r.SetHeader("Content-Security-Policy", "frame-ancestors 'self'");
            r.SetHeader("X-Frame-Options", "SAMEORIGIN");
        }
        return core::Ok();
    };
}

}  // namespace httpfw
