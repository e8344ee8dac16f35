/*
 * Turns signed decimal text into a 64-bit integer, checking the characters first and leaving the
 * range check to std::from_chars.
 */
#include "account/DecimalInteger.h"

#include <charconv>

namespace account {

std::optional<std::int64_t> ParseDecimalInteger(std::string_view s) {
    std::string_view digits = s;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    // std::from_chars accepts a minus but not a plus, so a leading plus is skipped.
    const char* first = s.data() + (s.front() == '+' ? 1 : 0);
    std::int64_t v = 0;
    auto r = std::from_chars(first, s.data() + s.size(), v);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

}  // namespace account
