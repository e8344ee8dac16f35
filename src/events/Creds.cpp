/*
 * Builds the Events API addresses that carry a performer's credentials, with variants for error
 * texts that leave the token out, and checks a credential pair with one request. Test builds both
 * forms of the address from the same parts, sends the request, and turns any answer but 200 into
 * an error worded by StatusLine.
 */
#include "events/Creds.h"

#include "core/ValueText.h"
#include "net/HttpClient.h"

namespace events {
namespace {

std::string_view TrimTrailingSlashes(std::string_view s) {
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return s;
}

// The reason phrase of a status whose answer carried none (HTTP/2 has none).
std::string_view StandardReason(long status) {
    switch (status) {
        case 200: return "OK";
        case 201: return "Created";
        case 204: return "No Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 304: return "Not Modified";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        default: return "";
    }
}

}  // namespace

std::string EventsUrl(std::string_view baseUrl, std::string_view username, std::string_view token,
                      int timeout) {
    return core::Sprint(TrimTrailingSlashes(baseUrl), "/events/", net::EscapePathSegment(username), "/",
                        net::EscapePathSegment(token), "/?timeout=", timeout);
}

std::string EventsDisplayUrl(std::string_view baseUrl, std::string_view username, int timeout) {
    return core::Sprint(TrimTrailingSlashes(baseUrl), "/events/", net::EscapePathSegment(username),
                        "/?timeout=", timeout);
}

std::string RedactedEventsUrl(std::string_view url) {
    constexpr std::string_view kMarker = "/events/";
    std::size_t at = url.find(kMarker);
    if (at == std::string_view::npos) return {};
    std::size_t userEnd = url.find('/', at + kMarker.size());
    if (userEnd == std::string_view::npos) return {};
    std::size_t tokenEnd = url.find_first_of("/?#", userEnd + 1);
    std::string out(url.substr(0, userEnd));
    // With no delimiter behind the token, all that follows the user is dropped.
    if (tokenEnd != std::string_view::npos) out.append(url.substr(tokenEnd));
    return out;
}

std::string StatusLine(long status, std::string_view reason) {
    // 404 with an empty reason reads "404 Not Found"; a reason the server sent is kept as it came.
    if (reason.empty()) reason = StandardReason(status);
    return core::Sprint(status, " ", reason);
}

core::Status Creds::Test(net::HttpClient& client, std::string_view baseUrl, std::stop_token stop,
                         std::chrono::milliseconds limit) const {
    // Only absent members stop here, before any request; empty texts go on to the server.
    if (!Username || !Token) return core::Error{"not enought creds parametrs"};
    net::HttpRequest req;
    req.method = "GET";
    req.url = EventsUrl(baseUrl, *Username, *Token, 0);
    req.displayUrl = EventsDisplayUrl(baseUrl, *Username, 0);
    req.timeout = limit;
    auto resp = client.Send(req, stop);
    if (!resp) return resp.error();
    // Other success codes, such as 204, fail the test too.
    if (resp->status == 200) return core::Ok();
    return core::Error{"test credentional failed with status " + StatusLine(resp->status, resp->statusText)};
}

}  // namespace events
