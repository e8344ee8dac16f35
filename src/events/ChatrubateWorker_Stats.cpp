// Broadcast statistics: the tip counter, the start clock and the report sent
// to the account service when the performer's broadcast stops.
#include <cmath>
#include <limits>

#include "account/Client.h"
#include "account/QuorvelApp.h"
#include "core/Log.h"
#include "core/Saturating.h"
#include "core/Version.h"
#include "events/ChatrubateWorker.h"
#include "events/Hardware.h"

namespace events {

namespace {
constexpr const char* kStreamerPlatform = "chaturbate";

// Seconds as a double, rounded to the nearest whole number, halves away from zero.
std::int64_t RoundedSeconds(std::chrono::nanoseconds span) {
    auto whole = std::chrono::duration_cast<std::chrono::seconds>(span);
    auto rest = span - whole;
    double secs = static_cast<double>(whole.count()) + static_cast<double>(rest.count()) / 1e9;
    return static_cast<std::int64_t>(std::llround(secs));
}
}  // namespace

void StartTimeCountOnBroadcastStartEvent(UserActionObject action, ChatrubateWorker& w) {
    auto got = w.cr_->Get();
    if (!got.ok()) {
        core::Log("failed to load Chatrubate credentials: ", got.status.error().text);
        return;
    }
    if (got.creds.Username && action.Broadcaster == *got.creds.Username) {
        w.broadcastStart_ = w.now();
        w.tipsAmount_ = 0;
    }
}

// Every tip counts as it comes, negative ones too; the sum stops at the ends
// of its range.
void CountTips(TipObject tip, ChatrubateWorker& w) { w.tipsAmount_ = core::SaturatingAdd(w.tipsAmount_, tip.Tip.Tokens); }

void SendStatsOnBroadcastStopEvent(UserActionObject action, ChatrubateWorker& w) {
    auto got = w.cr_->Get();
    if (!got.ok()) {
        core::Logln("Failed to load Chatrubate credentials: ", got.status.error().text);
        return;
    }
    if (!got.creds.Username || action.Broadcaster != *got.creds.Username) return;
    if (!w.broadcastStart_) {
        // Started while a broadcast was already running: its length is
        // unknown and its tips are incomplete, so nothing is reported.
        core::Log("broadcast stopped without a recorded start: no statistics sent");
        w.tipsAmount_ = 0;
        return;
    }
    (void)w.reportStats();
}

core::Result<account::BroadcastStats> ChatrubateWorker::GetBroadcastStats() {
    auto got = cr_->Get();
    if (!got.ok()) {
        core::Log("failed to load Chatrubate credentials: ", got.status.error().text);
        return got.status.error();
    }
    std::chrono::nanoseconds span = broadcastStart_
                                        ? std::chrono::nanoseconds(now() - *broadcastStart_)
                                        : std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::max());

    auto model = GetPCModel(opts_.hardwareProfile ? opts_.hardwareProfile : HardwareProfile(RunSystemProfiler));
    if (!model.Err) {
        core::Log("failed to load get PC model: ", model.Err.error().text);
        model.Model = "Unknown";
    }

    account::BroadcastStats stats;
    stats.AppVersion = core::kVersion;
    stats.Platform = model.Platform;
    stats.Model = model.Model;
    stats.Duration = RoundedSeconds(span);
    stats.PlatformUserName = got.creds.Username.value_or("");
    stats.StreamerPlatform = kStreamerPlatform;
    stats.Token = tipsAmount_;

    broadcastStart_.reset();
    tipsAmount_ = 0;
    return stats;
}

}  // namespace events
