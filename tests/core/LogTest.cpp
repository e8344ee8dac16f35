#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/Log.h"

namespace {

// The log's lines as the sink receives them, messages only (prefix and line
// feed cut off).
class Captured {
public:
    Captured() {
        core::SetLogSink([this](std::string_view line) {
            std::lock_guard lk(mu_);
            EXPECT_EQ(line.find('\n'), line.size() - 1) << "one whole line per call";
            EXPECT_GE(line.size(), kPrefix);
            lines_.emplace_back(line.substr(kPrefix, line.size() - kPrefix - 1));
        });
    }
    ~Captured() { core::SetLogSink({}); }
    std::vector<std::string> Lines() {
        std::lock_guard lk(mu_);
        return lines_;
    }

private:
    static constexpr std::size_t kPrefix = 20;  // "2026/12/20 22:35:03 "
    std::mutex mu_;
    std::vector<std::string> lines_;
};

using Lines = std::vector<std::string>;

TEST(HeldLines, KeepTheirThreadsLinesUntilTheOutermostEndsThenWriteThemInOrder) {
    Captured log;
    core::Log("before");
    {
        core::HeldLines held;
        core::Log("first");
        {
            core::HeldLines inner;
            core::Log("second\nwith a line feed");
        }
        EXPECT_EQ(log.Lines(), Lines{"before"}) << "an inner holder ends without writing";
        std::thread([] { core::Log("from another thread"); }).join();
        EXPECT_EQ(log.Lines(), (Lines{"before", "from another thread"})) << "other threads are not held";
        core::Logf("third %d", 3);
    }
    EXPECT_EQ(log.Lines(), (Lines{"before", "from another thread", "first", "second%0Awith a line feed", "third 3"}));
    core::Log("after");
    EXPECT_EQ(log.Lines().back(), "after");
}

// A held line carries the time it was logged, not the time it is written.
TEST(HeldLines, StampEachLineWithTheTimeItWasLogged) {
    std::vector<std::string> whole;
    core::SetLogSink([&](std::string_view line) { whole.emplace_back(line); });
    std::string before, after;
    {
        core::HeldLines held;
        before = core::LogPrefix();
        core::Log("held");
        after = core::LogPrefix();
        // Written in a later second, so that a line stamped when written would differ.
        while (core::LogPrefix() == after) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    core::SetLogSink({});
    ASSERT_EQ(whole.size(), 1u);
    EXPECT_TRUE(whole[0] == before + "held\n" || whole[0] == after + "held\n") << whole[0];
}

}  // namespace
