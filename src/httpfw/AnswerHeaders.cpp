// The headers every answer of the server carries: no content sniffing, and
// HTML pages that only a page of this server may frame.
#include "httpfw/AppImpl.h"
#include "httpfw/Middleware.h"

namespace httpfw {

namespace {

constexpr std::string_view kLines = "X-Content-Type-Options: nosniff\r\n";
constexpr std::string_view kHtmlLines =
    "X-Content-Type-Options: nosniff\r\n"
    "Content-Security-Policy: frame-ancestors 'self'\r\n"
    "X-Frame-Options: SAMEORIGIN\r\n";

}  // namespace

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
        std::string_view type = r.Header("Content-Type").value_or("");
        const bool html = type.size() >= 9 && IEquals(type.substr(0, 9), "text/html");
        // An answer that has one of them already keeps it where it is.
        if (r.constantHeaders.empty() && !r.Header("X-Content-Type-Options") &&
            (!html || (!r.Header("Content-Security-Policy") && !r.Header("X-Frame-Options")))) {
            r.constantHeaders = html ? kHtmlLines : kLines;
            return core::Ok();
        }
        r.SetHeader("X-Content-Type-Options", "nosniff");
        if (html) {
            r.SetHeader("Content-Security-Policy", "frame-ancestors 'self'");
            r.SetHeader("X-Frame-Options", "SAMEORIGIN");
        }
        return core::Ok();
    };
}

}  // namespace httpfw
