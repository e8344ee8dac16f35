// RFC 3339 date-times as the token records carry them.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace account {

// Local time with up to nine fraction digits (trailing zeros dropped) and the
// local offset, "Z" when the offset is zero: "2026-12-20T23:05:01.5+01:00".
std::string FormatRfc3339Local(std::chrono::system_clock::time_point t);
// The same in UTC, always with "Z": "2026-12-20T22:05:01.5Z".
std::string FormatRfc3339Utc(std::chrono::system_clock::time_point t);

// "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)"; none when malformed.
std::optional<std::chrono::system_clock::time_point> ParseRfc3339(std::string_view text);

}  // namespace account
