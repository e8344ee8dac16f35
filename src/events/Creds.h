// The performer's Chaturbate Events API credentials, as kept in
// "./chatturbate.json". An absent member differs from an empty text.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <tuple>

#include "core/Json.h"
#include "core/Result.h"

namespace net {
class HttpClient;
}

namespace events {

// Default base URL of the Events API (setting BRIMLET_EVENTS_API_URL).
inline constexpr std::string_view kDefaultEventsApiUrl = "https://eventsapi.chaturbate.com";

struct Creds {
    std::optional<std::string> Token;
    std::optional<std::string> Username;

    bool operator==(const Creds&) const = default;

    // Checks the pair against the Events API with one GET of
    // "<base>/events/<user>/<token>/?timeout=0". Success: status 200.
    // `limit` bounds the whole request (zero: no limit of its own). Error
    // texts never hold the token.
    core::Status Test(net::HttpClient& client, std::string_view baseUrl, std::stop_token stop = {},
                      std::chrono::milliseconds limit = {}) const;
};

constexpr auto JsonFields(core::json::Tag<Creds>) {
    using core::json::Field;
    return std::tuple{Field{"token", &Creds::Token}, Field{"username", &Creds::Username}};
}

// "<base>/events/<user>/<token>/?timeout=<timeout>", both texts percent-encoded
// as one path segment each.
std::string EventsUrl(std::string_view baseUrl, std::string_view username, std::string_view token,
                      int timeout);
// The same URL with the token segment left out, for error texts.
std::string EventsDisplayUrl(std::string_view baseUrl, std::string_view username, int timeout);
// `url` with the path segment after "/events/<user>/" (the token) left out,
// for error texts; empty when the URL has no such shape.
std::string RedactedEventsUrl(std::string_view url);
// "<code> <reason>", the reason phrase filled in when the answer had none.
std::string StatusLine(long status, std::string_view reason);

}  // namespace events
