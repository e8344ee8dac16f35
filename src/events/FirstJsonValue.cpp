/*
 * Cuts the first JSON value out of a body by letting a stream parser find its end, and strips the
 * token from Events API URLs for error texts.
 */
#include "events/FirstJsonValue.h"

#include <boost/json/stream_parser.hpp>

namespace events {

// The result is a view into body, which must outlive it. "[1][2]" yields "[1]".
core::Result<std::string_view> FirstJsonValue(std::string_view body) {
    boost::json::parse_options opt;
    // Badly encoded text does not fail the whole body.
    opt.allow_invalid_utf8 = true;
    opt.max_depth = 64;
    boost::json::stream_parser p({}, opt);
    boost::system::error_code ec;
    std::size_t used = p.write_some(body.data(), body.size(), ec);
    // A bare number such as "12" could still go on, so only finish completes it.
    if (!ec && !p.done()) p.finish(ec);
    if (ec) {
        if (ec == boost::json::error::incomplete || body.find_first_not_of(" \t\r\n") == std::string_view::npos)
            return core::Error{"unexpected end of JSON input"};
        return core::Error{"invalid JSON: " + ec.message()};
    }
    return body.substr(0, used);
}

std::string RedactedEventsUrl(std::string_view url) {
    constexpr std::string_view kMarker = "/events/";
    std::size_t at = url.find(kMarker);
    if (at == std::string_view::npos) return {};
    std::size_t userEnd = url.find('/', at + kMarker.size());
    if (userEnd == std::string_view::npos) return {};
    std::size_t tokenEnd = url.find_first_of("/?#", userEnd + 1);
    std::string out(url.substr(0, userEnd));
    if (tokenEnd != std::string_view::npos) out.append(url.substr(tokenEnd));
    return out;
}

}  // namespace events
