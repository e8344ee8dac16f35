#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace account {

// An optional sign and decimal digits that fit in 64 bits; none otherwise.
std::optional<std::int64_t> ParseDecimalInteger(std::string_view text);

}  // namespace account
