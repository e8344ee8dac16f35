// RecentTips: the last tips and test reactions, newest first, kept in memory
// for the control app's list of what arrived. Safe for concurrent use: the
// events worker adds tips, request handlers add test reactions and read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/Json.h"
#include "core/Result.h"

namespace events {
struct TipObject;
}

namespace relay {

struct TipData;

struct RecentTip {
    std::string At;                       // RFC 3339, UTC
    std::optional<std::string> Username;  // none for a test reaction
    std::int64_t Tokens = 0;
    std::optional<std::int64_t> Level;    // 1..9; none when no rule matched
    bool Test = false;
};
constexpr auto JsonFields(core::json::Tag<RecentTip>) {
    using core::json::Field;
    return std::tuple{Field{"at", &RecentTip::At}, Field{"username", &RecentTip::Username},
                      Field{"tokens", &RecentTip::Tokens}, Field{"level", &RecentTip::Level},
                      Field{"test", &RecentTip::Test}};
}

class RecentTips {
public:
    static constexpr std::size_t kCapacity = 20;

    // Adds one entry stamped with the current time; the oldest beyond
    // kCapacity is dropped.
    void Add(RecentTip entry);
    // A tip from the events worker, with the reaction it mapped to (or the
    // reason it mapped to none).
    void AddTip(const events::TipObject& tip, const core::Result<TipData>& reaction);
    // A test reaction of the control app.
    void AddTest(const TipData& reaction);
    // Newest first.
    std::vector<RecentTip> List() const;

private:
    mutable std::mutex mu_;  // guards entries_
    std::deque<RecentTip> entries_;
};

}  // namespace relay
