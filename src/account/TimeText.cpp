/*
 * Turns system clock times into RFC 3339 text and back. Both public formatters share one routine,
 * which splits a time into whole seconds and a nanosecond rest, has the C library break down the
 * seconds, and appends fraction and offset. The parser reads the date and time at fixed positions,
 * then the optional fraction and the offset, and checks ranges before it calculates. Malformed
 * text gives an empty optional.
 */
#include "account/TimeText.h"

#include <cstdint>
#include <ctime>

namespace account {

namespace {

// Writes the last two decimal digits: 7 gives "07". `v` must not be negative, because the
// remainders would then be negative and yield characters that are not digits.
void Append2(std::string& out, long v) {
    out.push_back(static_cast<char>('0' + (v / 10) % 10));
    out.push_back(static_cast<char>('0' + v % 10));
}

// Reads exactly `n` ASCII digits, with no sign or blank allowed. It checks the bounds itself, so
// `pos` may lie past the end, and `out` changes only on success.
bool Digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
}

// `t` in local time, or in UTC (offset "Z") when `utc` is set.
std::string FormatRfc3339(std::chrono::system_clock::time_point t, bool utc) {
    auto ns = std::chrono::time_point_cast<std::chrono::nanoseconds>(t);
    // Rounds down, not towards zero, so the rest is never negative: a quarter second before 1970
    // becomes second -1 plus 750000000 ns.
    auto secs = std::chrono::floor<std::chrono::seconds>(ns);
    auto frac = (ns - secs).count();
    std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
    std::tm tm{};
    if (utc) {
        gmtime_r(&tt, &tm);
    } else {
        localtime_r(&tt, &tm);
    }

    std::string out;
    long year = tm.tm_year + 1900L;
    out += std::to_string(year);
    while (out.size() < 4) out.insert(out.begin(), '0');
    out.push_back('-');
    Append2(out, tm.tm_mon + 1);
    out.push_back('-');
    Append2(out, tm.tm_mday);
    out.push_back('T');
    Append2(out, tm.tm_hour);
    out.push_back(':');
    Append2(out, tm.tm_min);
    out.push_back(':');
    Append2(out, tm.tm_sec);
    if (frac > 0) {
        std::string digits = std::to_string(frac);
        // Leading zeros carry the place value: 5 ms is 5000000, padded to "005000000" and then
        // trimmed to "005". Without them it would read as half a second.
        digits.insert(digits.begin(), 9 - digits.size(), '0');
        while (!digits.empty() && digits.back() == '0') digits.pop_back();
        out.push_back('.');
        out += digits;
    }
    long off = utc ? 0 : tm.tm_gmtoff;
    if (off == 0) {
        out.push_back('Z');
    } else {
        out.push_back(off < 0 ? '-' : '+');
        if (off < 0) off = -off;
        // The sign is already written, so only the size counts here: -12600 gives "-", then 3
        // hours and 30 minutes, "-03:30".
        Append2(out, off / 3600);
        out.push_back(':');
        Append2(out, (off / 60) % 60);
    }
    return out;
}

}  // namespace

std::string FormatRfc3339Local(std::chrono::system_clock::time_point t) { return FormatRfc3339(t, false); }

std::string FormatRfc3339Utc(std::chrono::system_clock::time_point t) { return FormatRfc3339(t, true); }

std::optional<std::chrono::system_clock::time_point> ParseRfc3339(std::string_view s) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // The length test stands before the first direct index. Twenty is the shortest valid text, 19
    // characters up to the seconds plus "Z".
    if (!Digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, month) || s[7] != '-' ||
        !Digits(s, 8, 2, day) || s[10] != 'T' || !Digits(s, 11, 2, hour) || s[13] != ':' ||
        !Digits(s, 14, 2, minute) || s[16] != ':' || !Digits(s, 17, 2, second))
        return std::nullopt;
    if (month < 1 || month > 12 || hour > 23 || minute > 59 || second > 59) return std::nullopt;
    std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                    std::chrono::day(static_cast<unsigned>(day))};
    // Catches days the month does not have, such as 31 April, or 29 February in a common year.
    if (!ymd.ok()) return std::nullopt;

    std::size_t p = 19;
    std::int64_t nanos = 0;
    if (p < s.size() && s[p] == '.') {
        ++p;
        std::size_t start = p;
        // The first fraction digit is worth 100000000 ns, so ".25" adds 200000000 and 50000000.
        // After nine digits the scale is 0, and further digits are accepted without effect.
        std::int64_t scale = 100000000;
        while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
            nanos += (s[p] - '0') * scale;
            scale /= 10;
            ++p;
        }
        if (p == start) return std::nullopt;
    }
    if (p >= s.size()) return std::nullopt;
    int offset = 0;
    if (s[p] == 'Z') {
        ++p;
    } else if (s[p] == '+' || s[p] == '-') {
        int oh = 0, om = 0;
        if (!Digits(s, p + 1, 2, oh) || p + 3 >= s.size() || s[p + 3] != ':' || !Digits(s, p + 4, 2, om) ||
            oh > 23 || om > 59)
            return std::nullopt;
        // The offset is later subtracted to reach UTC: 12:00 at "+01:30" has offset 5400 and
        // becomes 10:30.
        offset = (oh * 3600 + om * 60) * (s[p] == '-' ? -1 : 1);
        p += 6;
    } else {
        return std::nullopt;
    }
    if (p != s.size()) return std::nullopt;

    // Whole seconds fit 64 bits for every year 0000 to 9999; the clock's own
    // range is narrower (nanoseconds: 1677 to 2262), and dates beyond it are
    // held at its ends.
    using Clock = std::chrono::system_clock;
    const std::int64_t secs = std::int64_t{std::chrono::sys_days(ymd).time_since_epoch().count()} * 86400 +
                              hour * 3600 + minute * 60 + second - offset;
    constexpr std::int64_t kMaxSecs = std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()).count();
    // Equality is included because the nanoseconds added below could still overflow within the
    // last second.
    if (secs >= kMaxSecs) return Clock::time_point::max();
    if (secs <= -kMaxSecs) return Clock::time_point::min();
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(secs)) +
                             std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(nanos)));
}

}  // namespace account
