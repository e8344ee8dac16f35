// Integer sums that stop at the ends of their type instead of overflowing.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace core {

// a + b, held at the largest or smallest value when the sum lies beyond it.
inline std::int64_t SaturatingAdd(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

// The whole number nearest to `v` (halves away from zero), held at the ends
// of the 64-bit range; NaN gives 0.
inline std::int64_t SaturatingRound(double v) {
    constexpr double kTwoTo63 = 9223372036854775808.0;
    if (std::isnan(v)) return 0;
    if (v >= kTwoTo63) return std::numeric_limits<std::int64_t>::max();
    if (v <= -kTwoTo63) return std::numeric_limits<std::int64_t>::min();
    return std::llround(v);
}

}  // namespace core
