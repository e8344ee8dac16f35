/*
 * Checks expiry, replacement and the size limits of the cache with a clock moved by hand, so no
 * test has to sleep.
 */
#include "core/TtlCache.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

TEST(TtlCacheTest, EntriesExpireByTheWholeSecondClock) {
    std::int64_t now = 1000;
    core::TtlCache cache(1024, 256, [&] { return now; });
    ASSERT_TRUE(cache.Set("short", "a", 10));
    ASSERT_TRUE(cache.Set("forever", "b", 0));
    ASSERT_TRUE(cache.Set("negative", "c", -3));
    // Set at 1000 for 10 seconds, "short" is still there at 1009 and gone at 1010. Lifetimes of
    // zero or below mean no expiry.
    now += 9;
    EXPECT_EQ(cache.Get("short").value_or(""), "a");
    now += 1;
    EXPECT_EQ(cache.Get("short").error().text, "Entry not found");
    now += 1000000;
    EXPECT_EQ(cache.Get("forever").value_or(""), "b");
    EXPECT_EQ(cache.Get("negative").value_or(""), "c");
    EXPECT_FALSE(cache.Get("never-set"));
    ASSERT_TRUE(cache.Set("forever", "b2", 0));
    EXPECT_EQ(cache.Get("forever").value_or(""), "b2");
}

TEST(TtlCacheTest, RefusesOversizedEntriesAndDropsOldestWhenFull) {
    std::int64_t now = 0;
    core::TtlCache cache(100, 60, [&] { return now; });
    // Key and value both count: 1 + 60 = 61, one over the entry limit.
    auto st = cache.Set("k", std::string(60, 'x'), 0);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text, "cache entry of 61 bytes exceeds the limit of 60 bytes");
    // Key and value make 41 bytes each: two need 82, three would need 123 of 100.
    ASSERT_TRUE(cache.Set("a", std::string(40, 'a'), 0));
    ASSERT_TRUE(cache.Set("b", std::string(40, 'b'), 0));
    ASSERT_TRUE(cache.Set("c", std::string(40, 'c'), 0));  // does not fit beside both: "a" goes
    EXPECT_FALSE(cache.Get("a"));
    EXPECT_TRUE(cache.Get("b"));
    EXPECT_TRUE(cache.Get("c"));
}

}  // namespace
