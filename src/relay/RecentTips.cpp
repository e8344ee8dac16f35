/*
 * Turns relayed tips and test reactions into entries of one bounded list. AddTip and AddTest each
 * build an entry and hand it to Add, which stamps it and puts it at the front; List copies the
 * entries out under the same mutex, so callers read without holding it.
 */
#include "relay/RecentTips.h"

#include <chrono>
#include <utility>

#include "account/TimeText.h"
#include "events/EventsRecords.h"
#include "relay/WsApp.h"

namespace relay {

namespace {

// The level number of a reaction ("1" .. "9").
std::optional<std::int64_t> LevelOf(const TipData& reaction) {
    if (reaction.MoveType.size() != 1 || reaction.MoveType[0] < '1' || reaction.MoveType[0] > '9')
        return std::nullopt;
    return reaction.MoveType[0] - '0';
}

}  // namespace

void RecentTips::Add(RecentTip entry) {
    entry.At = account::FormatRfc3339Utc(std::chrono::system_clock::now());
    std::lock_guard lk(mu_);
    entries_.push_front(std::move(entry));
    if (entries_.size() > kCapacity) entries_.pop_back();
}

void RecentTips::AddTip(const events::TipObject& tip, const core::Result<TipData>& reaction) {
    RecentTip e;
    e.Username = tip.User.Username;
    e.Tokens = tip.Tip.Tokens;
    // A failed mapping only leaves Level unset; the tip is still listed with its tokens.
    if (reaction) e.Level = LevelOf(*reaction);
    Add(std::move(e));
}

void RecentTips::AddTest(const TipData& reaction) {
    RecentTip e;
    e.Tokens = reaction.Amount;
    e.Level = LevelOf(reaction);
    e.Test = true;
    Add(std::move(e));
}

std::vector<RecentTip> RecentTips::List() const {
    std::lock_guard lk(mu_);
    return {entries_.begin(), entries_.end()};
}

}  // namespace relay
