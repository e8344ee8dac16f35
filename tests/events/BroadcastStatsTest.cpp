/*
 * Follows tips and broadcast start and stop events through the worker to the statistics it posts
 * to a fake account service, and checks how the hardware model is found. Time is a shared counter
 * moved by hand, so the durations are exact. Some tests call the event handlers directly on
 * StatsRig's worker; others let a WorkerRig poll batches from a fake events API and borrow only
 * the rig's account side and clock. A report can still be on its way when a handler returns, so
 * tests wait for it before reading.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "account/Client.h"
#include "account/QuorvelApp.h"
#include "core/Version.h"
#include "EventsTestUtil.h"
#include "events/Hardware.h"
#include "WorkerRig.h"

namespace {

using events::Creds;
using events::CredsResult;
using events::UserActionObject;
using eventstest::Batch;
using eventstest::EventJson;
using eventstest::Fixture;
using testsupport::FakeHttpServer;
using testsupport::FakeReply;
using namespace std::chrono_literals;

constexpr const char* kStatsPath = "/system/event/statistic/broadcast";

// Credentials whose answer the test sets.
class FixedCreds final : public events::ICredsProvider {
public:
    // Get copies this each time, so a test can turn it into an error after the worker was built.
    // It has no lock: change it only while nothing else can be calling Get.
    CredsResult answer{Creds{"tok", "testuser"}, core::Ok()};
    core::Status Clear() override { return core::Ok(); }
    CredsResult Get() override { return answer; }
    bool IsFill() override { return true; }
    core::Status Save(const Creds&) override { return core::Ok(); }
    std::shared_ptr<events::CredsQueue> Updated() override { return queue_; }

private:
    // Held as a member so that repeated Updated calls hand out the same queue.
    std::shared_ptr<events::CredsQueue> queue_ = std::make_shared<events::CredsQueue>(2);
};

// A worker with a hand-moved clock, reporting to a fake account service.
struct StatsRig {
    // Members go in reverse order, so the rig lets go of the worker first, while the client, the
    // log, the server and the directory still exist.
    testsupport::TempDir dir;
    FakeHttpServer account;
    testsupport::LogCapture log;
    std::shared_ptr<FixedCreds> creds = std::make_shared<FixedCreds>();
    // Atomic because worker threads may read it while the test moves it, and shared so that clock
    // functions can keep it alive on their own.
    std::shared_ptr<std::atomic<std::int64_t>> clockNs = std::make_shared<std::atomic<std::int64_t>>(1'000'000'000);
    std::shared_ptr<account::Client> client;
    std::shared_ptr<account::QuorvelApp> quorvel;
    std::shared_ptr<events::ChatrubateWorker> w;

    explicit StatsRig(bool loggedIn = true) {
        account.SetHandler([](const testsupport::RecordedRequest&) {
            return FakeReply::Json(R"({"code":1000,"message":"ok"})");
        });
        account::ClientSettings settings;
        settings.baseUrl = account.BaseUrl();
        client = account::NewClient(net::NewHttpClient(), settings);
        quorvel = std::make_shared<account::QuorvelApp>(
            storage::NewJsonStorage<account::TipsRules>(dir.File("tip-rules.json")),
            [] { return core::Ok(); }, client);
        // The token becomes the Authorization header of the report; without it nothing can be
        // sent, which the case that is not logged in relies on.
        if (loggedIn) {
            EXPECT_TRUE(quorvel->SetAuthToken("Bearer acc-tok"));
        }
        auto opts = eventstest::FastOptions();
        opts.accountClient = client;
        // Turns the counter into a time point. The capture copies the shared pointer, so the
        // function stays valid wherever the options are copied.
        opts.now = [c = clockNs] { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(c->load())); };
        w = events::NewChatrubateWorker(creds, quorvel, net::NewHttpClient(), opts);
    }
    void Advance(std::chrono::nanoseconds d) { *clockNs += d.count(); }
    // Keeps only posts to the statistics path, so other requests to the account service cannot
    // upset the counts.
    std::vector<testsupport::RecordedRequest> Reports() const {
        std::vector<testsupport::RecordedRequest> out;
        for (auto& r : account.Requests())
            if (r.path == kStatsPath) out.push_back(r);
        return out;
    }
    static UserActionObject Action(std::string broadcaster) { return UserActionObject{std::move(broadcaster), {}}; }
};

// Bodies are compared as text, so key order and spacing matter; callers add the closing line break
// themselves. "Unknown" and -1 are what a report carries when the hardware probe failed.
std::string StatsJson(std::int64_t duration, std::int64_t tokens, const std::string& model = "Unknown",
                      int platform = -1) {
    return R"({"appVersion":")" + std::string(core::kVersion) + R"(","platform":)" + std::to_string(platform) + R"(,"model":")" + model +
           R"(","duration":)" + std::to_string(duration) +
           R"(,"platformUserName":"testuser","streamerPlatform":"chaturbate","token":)" + std::to_string(tokens) + "}";
}

TEST(BroadcastStats, TipsDuringABroadcastAreReportedAtItsStop) {
    // Only this rig's account side and clock are used; the worker under test is the one in r.
    StatsRig s;  // the account side and the clock
    auto opts = eventstest::FastOptions();
    opts.accountClient = s.client;
    opts.now = [c = s.clockNs] { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(c->load())); };
    eventstest::WorkerRig r(opts, s.quorvel);
    // The username has to equal the broadcaster in the start and stop events, or the worker
    // ignores them.
    r.WriteCreds(R"({"token":"t","username":"testuser"})");

    std::string tip25 = EventJson("tip", Fixture("tip.json"));
    // Names another broadcaster and is counted all the same: 25 + 100 gives the 125 in the report.
    std::string tip100 = EventJson("tip", R"({"broadcaster":"someone","tip":{"tokens":100}})");
    r.api.Enqueue(FakeReply::Json(Batch(EventJson("broadcastStart", Fixture("broadcastStart.json")) + "," + tip25 +
                                            "," + tip100, "")));
    FakeReply stop = FakeReply::Json(Batch(EventJson("broadcastStop", Fixture("broadcastStop.json")), ""));
    // Holding back the stop leaves a gap in which the clock can be moved.
    stop.stall = true;
    r.api.Enqueue(stop);
    r.Start();
    // A second request means that the first batch has been fetched. Moving the clock sooner could
    // record the start at the later time, and the duration would be 0.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return r.api.Stalled() == 1; }));
    s.Advance(3600s + 500ms);
    r.api.ReleaseStalled();
    ASSERT_TRUE(s.account.WaitForRequests(1));
    r.Stop();

    auto reports = s.Reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].method, "POST");
    EXPECT_EQ(reports[0].Header("Authorization"), "Bearer acc-tok");
    // 3600.5 seconds are rounded up to 3601.
    EXPECT_EQ(reports[0].body, StatsJson(3601, 125) + "\n");
    EXPECT_EQ(r.w->TipsAmount(), 0);
    EXPECT_FALSE(r.w->BroadcastRunning());
    EXPECT_TRUE(r.log.Contains("failed to load get PC model: failed to execute system_profiler command: no profile"));
}

TEST(BroadcastStats, DurationIsRoundedHalfAwayFromZero) {
    // Half a second is the border: 90.4 stays 90, 90.5 becomes 91, and one nanosecond short of
    // half gives 0.
    const std::pair<std::chrono::nanoseconds, std::int64_t> cases[] = {
        {90s + 400ms, 90}, {90s + 500ms, 91}, {3600s + 500ms, 3601}, {0s, 0}, {499'999'999ns, 0}, {1s + 1ns, 1},
    };
    StatsRig s;
    for (const auto& [span, want] : cases) {
        SCOPED_TRACE(span.count());
        // Each start sets a new starting time, so the spans do not add up from case to case.
        events::StartTimeCountOnBroadcastStartEvent(StatsRig::Action("testuser"), *s.w);
        s.Advance(span);
        auto stats = s.w->GetBroadcastStats();
        ASSERT_TRUE(stats);
        EXPECT_EQ(stats->Duration, want);
    }
}

TEST(BroadcastStats, StartAndStopCountOnlyForThePerformer) {
    StatsRig s;
    // Tips count even while no broadcast runs. These 40 survive the start that is ignored and are
    // cleared by the one that is accepted.
    events::CountTips(events::TipObject{"x", {40, false, ""}, {}}, *s.w);
    events::StartTimeCountOnBroadcastStartEvent(StatsRig::Action("TestUser"), *s.w);  // case differs
    EXPECT_FALSE(s.w->BroadcastRunning());
    EXPECT_EQ(s.w->TipsAmount(), 40);

    events::StartTimeCountOnBroadcastStartEvent(StatsRig::Action("testuser"), *s.w);
    EXPECT_TRUE(s.w->BroadcastRunning());
    EXPECT_EQ(s.w->TipsAmount(), 0);
    events::CountTips(events::TipObject{"x", {5, false, ""}, {}}, *s.w);
    s.Advance(10s);
    // A second start restarts the clock and the counter.
    events::StartTimeCountOnBroadcastStartEvent(StatsRig::Action("testuser"), *s.w);
    EXPECT_EQ(s.w->TipsAmount(), 0);
    // Negative amounts are added as they come: 0 - 2 = -2, with no floor at zero.
    events::CountTips(events::TipObject{"x", {-2, false, ""}, {}}, *s.w);
    s.Advance(2s);

    // A stop for someone else leaves the broadcast running and sends nothing.
    events::SendStatsOnBroadcastStopEvent(StatsRig::Action("other"), *s.w);
    EXPECT_TRUE(s.w->BroadcastRunning());
    EXPECT_TRUE(s.Reports().empty());

    events::SendStatsOnBroadcastStopEvent(StatsRig::Action("testuser"), *s.w);
    ASSERT_TRUE(s.account.WaitForRequests(1));
    auto reports = s.Reports();
    ASSERT_EQ(reports.size(), 1u);
    // The 10 seconds and 5 tokens from before the second start are gone; only the last 2 seconds
    // and the -2 are reported.
    EXPECT_EQ(reports[0].body, StatsJson(2, -2) + "\n");
}

// A report the account service never answers holds up neither polling nor
// the tips after it; Close still waits for it.
TEST(BroadcastStats, AHungReportDoesNotHoldUpTips) {
    StatsRig s;
    s.account.SetHandler([](const testsupport::RecordedRequest&) {
        FakeReply r = FakeReply::Json(R"({"code":1000,"message":"ok"})");
        r.stall = true;
        return r;
    });
    auto opts = eventstest::FastOptions();
    opts.accountClient = s.client;
    opts.now = [c = s.clockNs] { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(c->load())); };
    eventstest::WorkerRig r(opts, s.quorvel);
    // Atomic because the callback writes it on a worker thread while the test polls it.
    std::atomic<std::int64_t> tipped{0};
    r.w->OnTip([&](events::TipObject t, events::ChatrubateWorker&) { tipped = t.Tip.Tokens; });
    r.WriteCreds(R"({"token":"t","username":"testuser"})");
    // Start and stop share the first batch and the tip comes in the second, so it can arrive only
    // if polling goes on behind the hanging report.
    r.api.Enqueue(FakeReply::Json(Batch(EventJson("broadcastStart", Fixture("broadcastStart.json")) + "," +
                                            EventJson("broadcastStop", Fixture("broadcastStop.json")),
                                        "")));
    r.api.Enqueue(FakeReply::Json(Batch(EventJson("tip", R"({"broadcaster":"testuser","tip":{"tokens":77}})"), "")));
    r.Start();

    ASSERT_TRUE(testsupport::WaitUntil([&] { return s.account.Stalled() == 1; }));
    // EXPECT and not ASSERT: leaving here would skip the release and the Stop below while the
    // report still hangs.
    EXPECT_TRUE(testsupport::WaitUntil([&] { return tipped == 77; }, 2s));
    EXPECT_EQ(s.account.Stalled(), 1);  // the report is still waiting
    // A stop while a batch is dispatched ends the worker without its close.
    ASSERT_TRUE(r.log.WaitFor("received events from chatrubate: 1"));

    // Has to come before Stop, which could otherwise wait for an answer that never comes.
    s.account.ReleaseStalled(true);
    r.Stop();
    EXPECT_TRUE(r.returned);
    ASSERT_EQ(s.Reports().size(), 1u);
    EXPECT_TRUE(r.log.Contains("Sending stats on broadcast stop event result: {1000 ok}")) << r.log.All();
}

TEST(BroadcastStats, StopWithoutARecordedStartSendsNothing) {
    StatsRig s;
    // With no start on record there is no duration to report. The stop still clears these 30
    // tokens, so they cannot slip into a later broadcast.
    events::CountTips(events::TipObject{"x", {30, false, ""}, {}}, *s.w);
    events::SendStatsOnBroadcastStopEvent(StatsRig::Action("testuser"), *s.w);
    EXPECT_TRUE(s.log.Contains("broadcast stopped without a recorded start: no statistics sent"));
    EXPECT_EQ(s.w->TipsAmount(), 0);
    // Close has nothing to report either.
    EXPECT_TRUE(s.w->Close());
    EXPECT_TRUE(s.Reports().empty());
}

TEST(BroadcastStats, FailuresAreLoggedAndStopTheReport) {
    {
        SCOPED_TRACE("credentials unreadable: nothing built, counters stay");
        StatsRig s;
        events::StartTimeCountOnBroadcastStartEvent(StatsRig::Action("testuser"), *s.w);
        events::CountTips(events::TipObject{"x", {9, false, ""}, {}}, *s.w);
        // Swapped in after the start, which needed the username to be accepted; from here on each
        // Get fails.
        s.creds->answer = CredsResult{Creds{}, core::Error{"open ./chatturbate.json: no such file or directory"}};
        events::SendStatsOnBroadcastStopEvent(StatsRig::Action("testuser"), *s.w);
        EXPECT_TRUE(s.log.Contains("Failed to load Chatrubate credentials:  open ./chatturbate.json: no such file or directory"));
        EXPECT_TRUE(s.w->BroadcastRunning());
        EXPECT_EQ(s.w->TipsAmount(), 9);
        // Without credentials this start is refused too: it logs its own message and does not
        // clear the 9 tokens.
        events::StartTimeCountOnBroadcastStartEvent(StatsRig::Action("testuser"), *s.w);
        EXPECT_TRUE(s.log.Contains("failed to load Chatrubate credentials: open ./chatturbate.json: no such file or directory"));
        // The broadcast still counts as running, so Close tries to report it, hands back the
        // failure and keeps the tokens.
        auto st = s.w->Close();
        EXPECT_FALSE(st);
        EXPECT_TRUE(s.log.Contains("Failed to get broadcast stats:  open ./chatturbate.json: no such file or directory"));
        EXPECT_EQ(s.w->TipsAmount(), 9);
        EXPECT_TRUE(s.Reports().empty());
    }
    {
        SCOPED_TRACE("not logged in: the figures are lost");
        StatsRig s(/*loggedIn=*/false);
        events::StartTimeCountOnBroadcastStartEvent(StatsRig::Action("testuser"), *s.w);
        events::CountTips(events::TipObject{"x", {9, false, ""}, {}}, *s.w);
        // Here the credentials can be read, so the stop ends the broadcast and clears the counters
        // although the send then fails. The message may come from another thread, hence the wait
        // for it.
        events::SendStatsOnBroadcastStopEvent(StatsRig::Action("testuser"), *s.w);
        EXPECT_TRUE(s.log.WaitForPart("Failed to get Quorvel Auth Header:  "));
        EXPECT_FALSE(s.w->BroadcastRunning());
        EXPECT_EQ(s.w->TipsAmount(), 0);
        EXPECT_TRUE(s.Reports().empty());
    }
}

TEST(BroadcastStats, CloseReportsARunningBroadcast) {
    StatsRig s;
    events::StartTimeCountOnBroadcastStartEvent(StatsRig::Action("testuser"), *s.w);
    events::CountTips(events::TipObject{"x", {12, false, ""}, {}}, *s.w);
    s.Advance(61s);
    // Close returns only after its report is through, so the requests can be read without waiting.
    EXPECT_TRUE(s.w->Close());
    auto reports = s.Reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].body, StatsJson(61, 12) + "\n");
}

TEST(HardwareModel, ModelIdentifierFromProfileOutput) {
    // The first match wins, so Second1,1 is ignored. The value ends at white space, which drops
    // trailing blanks and the \r, and a label with nothing behind it is an error. nullptr marks
    // the cases that must fail.
    const std::pair<const char*, const char*> cases[] = {
        {"Hardware:\n\n    Model Name: MacBook Pro\n      Model Identifier:  MacBookPro18,3\n      Chip: M1\n"
         "      Model Identifier: Second1,1\n",
         "MacBookPro18,3"},
        {"Model Identifier: iMac20,1   \r\n", "iMac20,1"},
        {"Model Identifier:\n   Mac14,2\n", "Mac14,2"},  // the white space may cross a line end
        {"Model Name: MacBook\n", nullptr},
        {"Model Identifier:", nullptr},
        {"", nullptr},
    };
    for (const auto& [out, want] : cases) {
        SCOPED_TRACE(out);
        auto m = events::ModelIdentifier(out);
        if (want == nullptr) {
            ASSERT_FALSE(m);
            EXPECT_EQ(m.error().text, "could not find model identifier");
        } else {
            ASSERT_TRUE(m) << m.error().text;
            EXPECT_EQ(*m, want);
        }
    }
}

// The real probe, with stand-in "system_profiler" programs found on PATH.
TEST(HardwareModel, RunsSystemProfilerFromPath) {
    testsupport::TempDir bin;
    const char* old = std::getenv("PATH");
    // Copied at once, because the pointer from getenv may no longer be valid after setenv.
    std::string saved = old ? old : "";
    // Puts PATH back in a destructor, since a failed ASSERT returns early and later tests in this
    // process would be left with the temporary directory.
    struct Restore {
        std::string v;
        ~Restore() { setenv("PATH", v.c_str(), 1); }
    } restore{saved};
    // PATH now names only an empty directory, so even on a Mac the real tool is not found. The
    // scripts below still run, as they name /bin/sh in full and need only what the shell itself
    // provides.
    setenv("PATH", bin.Path().c_str(), 1);

    auto missing = events::GetPCModel();
    EXPECT_EQ(missing.Platform, -1);
    EXPECT_EQ(missing.Model, "");
    // Err is a status that tests true on success, so false here means the probe failed.
    ASSERT_FALSE(missing.Err);
    EXPECT_EQ(missing.Err.error().text,
              "failed to execute system_profiler command: exec: \"system_profiler\": executable file not found in $PATH");

    auto script = [&](const std::string& body) {
        // Each call replaces the one program in the directory. It must be made executable, or it
        // could not be started.
        bin.Write("system_profiler", "#!/bin/sh\n" + body);
        std::filesystem::permissions(bin.File("system_profiler"), std::filesystem::perms::owner_all);
    };
    // The script checks its own arguments and exits with 9 unless it gets exactly
    // SPHardwareDataType, so a wrong command line shows up as a failed probe.
    script("[ \"$#\" = 1 ] && [ \"$1\" = SPHardwareDataType ] || exit 9\n"
           "echo 'Hardware Overview:'\necho '      Model Identifier: FakeMac1,1'\n");
    auto ok = events::GetPCModel();
    ASSERT_TRUE(ok.Err) << ok.Err.error().text;
    EXPECT_EQ(ok.Model, "FakeMac1,1");
    EXPECT_EQ(ok.Platform, 5);

    // The output alone would be usable, but a nonzero exit status makes the probe fail regardless.
    script("echo 'Model Identifier: X'\nexit 3\n");
    auto failed = events::GetPCModel();
    ASSERT_FALSE(failed.Err);
    EXPECT_EQ(failed.Err.error().text, "failed to execute system_profiler command: exit status 3");
}

}  // namespace
