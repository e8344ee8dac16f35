#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "account/TimeText.h"

namespace {

using namespace std::chrono;

// Sets the local time zone for the test's duration.
class ScopedTz {
public:
    explicit ScopedTz(const char* tz) {
        if (const char* old = std::getenv("TZ")) old_ = old;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    ~ScopedTz() {
        if (old_) ::setenv("TZ", old_->c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
    }

private:
    std::optional<std::string> old_;
};

TEST(TimeTextTest, FormatsLocalTimeWithTrimmedFractionAndOffset) {
    // 2026-12-20T21:05:01Z
    const sys_seconds base = sys_days(year(2026) / December / 20) + hours(21) + minutes(5) + seconds(1);
    struct Case {
        const char* tz;
        nanoseconds frac;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"UTC0", 0ns, "2026-12-20T21:05:01Z"},
        {"UTC0", 500ms, "2026-12-20T21:05:01.5Z"},
        {"UTC0", 123456789ns, "2026-12-20T21:05:01.123456789Z"},
        {"UTC0", 1000ns, "2026-12-20T21:05:01.000001Z"},
        {"IST-5:30", 250ms, "2026-12-21T02:35:01.25+05:30"},
        {"EST5", 0ns, "2026-12-20T16:05:01-05:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        ScopedTz tz(c.tz);
        auto t = time_point_cast<system_clock::duration>(base + c.frac);
        auto text = account::FormatRfc3339Local(t);
        EXPECT_EQ(text, c.want);
        auto back = account::ParseRfc3339(text);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, t);
    }
}

TEST(TimeTextTest, UtcFormIgnoresTheLocalZone) {
    const sys_seconds base = sys_days(year(2026) / December / 20) + hours(21) + minutes(5) + seconds(1);
    for (const char* tz : {"UTC0", "IST-5:30", "EST5"}) {
        SCOPED_TRACE(tz);
        ScopedTz zone(tz);
        EXPECT_EQ(account::FormatRfc3339Utc(base + 250ms), "2026-12-20T21:05:01.25Z");
        EXPECT_EQ(account::FormatRfc3339Utc(base), "2026-12-20T21:05:01Z");
    }
}

TEST(TimeTextTest, ParsesOnlyRfc3339DateTimes) {
    const sys_seconds base = sys_days(year(2026) / December / 20) + hours(21) + minutes(5) + seconds(1);
    EXPECT_EQ(account::ParseRfc3339("2026-12-20T22:05:01+01:00"), base);
    EXPECT_EQ(account::ParseRfc3339("2026-12-20T21:05:01.1234567891Z"), base + 123456789ns);
    for (const char* bad : {"", "2026-12-20", "2026-12-20T21:05:01", "2026-12-20 21:05:01Z", "2026-13-20T21:05:01Z",
                            "2026-02-30T21:05:01Z", "2026-12-20T24:05:01Z", "2026-12-20T21:05:01.Z",
                            "2026-12-20T21:05:01+0100", "2026-12-20T21:05:01Zx", "yesterday"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(account::ParseRfc3339(bad));
    }
}

}  // namespace
