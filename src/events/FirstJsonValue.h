// Reading a body as a stream of JSON: only its first value counts.
#pragma once

#include <string>
#include <string_view>

#include "core/Result.h"

namespace events {

// The text of the first JSON value in `body` (what follows it is ignored).
core::Result<std::string_view> FirstJsonValue(std::string_view body);

// `url` with the path segment after "/events/<user>/" (the token) left out,
// for error texts; empty when the URL has no such shape.
std::string RedactedEventsUrl(std::string_view url);

}  // namespace events
