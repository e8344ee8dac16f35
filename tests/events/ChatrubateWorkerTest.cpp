#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "EventsTestUtil.h"
#include "WorkerRig.h"

namespace {

using eventstest::Batch;
using eventstest::EventJson;
using eventstest::Fixture;
using eventstest::WorkerRig;
using testsupport::FakeReply;
using testsupport::RecordedRequest;
using namespace std::chrono_literals;

// Made of characters that need no percent-encoding, so its text is the same in a URL as in the
// credentials file and one plain search of the log finds either form.
constexpr const char* kToken = "S3CRET-t0ken";

// Replies with an empty batch whose cursor counts up.
void ServeEmptyBatches(WorkerRig& r) {
    // The handler outlives this call, so it shares ownership of the counter and holds its own copy
    // of the base URL. The first reply it gives names /cursor/1.
    auto n = std::make_shared<std::atomic<int>>(0);
    std::string base = r.api.BaseUrl();
    r.api.SetHandler([n, base](const RecordedRequest&) {
        return FakeReply::Json(Batch("", base + "/cursor/" + std::to_string(++*n)));
    });
}

// The first URL puts the username before the token and escapes both: "ann%" becomes ann%25 and "t
// k/1" becomes t%20k%2F1, so the slash in the token does not split the path.
TEST(ChatrubateWorker, PollsTheFirstUrlThenEachNextUrlAsGiven) {
    WorkerRig r;
    r.WriteCreds(R"({"token":"t k/1","username":"ann%"})");
    std::string base = r.api.BaseUrl();
    // This next URL is already escaped. Escaping it a second time would turn %25 into %2525, and
    // Target(1) would no longer match.
    r.api.Enqueue(FakeReply::Json(Batch("", base + "/events/ann%25/t%20k%2F1/?i=7-0&timeout=10")));
    r.api.Enqueue(FakeReply::Json(Batch("", "")));  // empty next URL: start over
    r.api.Enqueue(FakeReply::Json(Batch("", base + "/elsewhere?x=1")));
    r.api.Enqueue(FakeReply::Json(Batch("", "/relative/only")));  // no request can be formed: start over
    r.Start();
    // Four replies are queued, but the fifth request has to be seen as well: its target shows
    // where the worker goes after the relative URL.
    ASSERT_TRUE(r.api.WaitForRequests(5));
    EXPECT_EQ(r.Target(0), "/events/ann%25/t%20k%2F1/?timeout=10");
    EXPECT_EQ(r.Target(1), "/events/ann%25/t%20k%2F1/?i=7-0&timeout=10");
    EXPECT_EQ(r.Target(2), "/events/ann%25/t%20k%2F1/?timeout=10");
    EXPECT_EQ(r.Target(3), "/elsewhere?x=1");
    EXPECT_EQ(r.Target(4), "/events/ann%25/t%20k%2F1/?timeout=10");
    EXPECT_EQ(r.api.Requests()[0].method, "GET");
    EXPECT_TRUE(r.log.WaitFor("received events from chatrubate: 0"));
}

// What each event of one batch logs, in order, and which handlers run.
TEST(ChatrubateWorker, DispatchesEachEventByItsMethod) {
    WorkerRig r;
    r.WriteCreds(R"({"token":"t","username":"testuser"})");
    std::vector<std::string> seen;
    r.w->OnTip([&](events::TipObject t, events::ChatrubateWorker& w) {
        // The tip counter ran first, and no line of this tip is written yet
        // (the count is of the "tip" lines of the tips before it).
        const auto lines = r.log.Messages();
        seen.push_back(std::to_string(t.Tip.Tokens) + "/" + std::to_string(w.TipsAmount()) + "/" +
                       std::to_string(std::count(lines.begin(), lines.end(), "tip")));
    });
    std::string events = EventJson("tip", Fixture("tip.json")) + "," +  //
                         EventJson("Tip", Fixture("tip.json")) + "," +  //
                         EventJson("tip", "") + "," +                   // no object key
                         EventJson("tip", "null") + "," +               //
                         EventJson("tip", R"({"tip":{"tokens":"25"}})") + "," +
                         EventJson("userEnter", Fixture("userEnter.json")) + "," +
                         EventJson("privateMessage", Fixture("privateMessage.json")) + "," +
                         EventJson("privateChatMessage", R"({"message":{"fromUser":null,"toUser":""}})") + "," +
                         EventJson("mediaPurchase", Fixture("mediaPurchase.json")) + "," +
                         EventJson("roomSubjectChange", Fixture("roomSubjectChange.json"));
    r.api.Enqueue(FakeReply::Json(Batch(events, "")));
    ServeEmptyBatches(r);
    r.Start();
    ASSERT_TRUE(r.log.WaitFor("received events from chatrubate: 10"));
    r.Stop();

    const std::string user1 = "{testuser1 false true false none m }";
    const std::vector<std::string> want = {
        "tip",
        "recived action: &{testuser {25 false } {testuser1 false true false some f }}",
        "Tip",
        "received incorrect method: Tip",
        "tip",
        "unmarshal event Tip json err: unexpected end of JSON input",
        "tip",
        "recived action: &{ {0 false } { false false false   }}",
        "tip",
        "unmarshal event Tip json err: *",
        "userEnter",
        "recived action: &{testuser " + user1 + "}",
        "privateMessage",
        "recived action: &{testuser { <nil> hello default testuser1 testuser} " + user1 + "}",
        "privateChatMessage",
        "recived action: &{ { <nil>   <nil> } { false false false   }}",
        "mediaPurchase",
        "recived action: &{testuser {1 photos photoset1 25} " + user1 + "}",
        "roomSubjectChange",
        "recived action: &{testuser Testuser's room}",
        "received events from chatrubate: 10",
    };
    auto msgs = r.log.Messages();
    auto start = std::find(msgs.begin(), msgs.end(), "tip");
    ASSERT_NE(start, msgs.end());
    std::vector<std::string> got(start, msgs.end());
    ASSERT_GE(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        if (want[i].back() == '*') {  // only the start is fixed
            EXPECT_EQ(got[i].rfind(want[i].substr(0, want[i].size() - 1), 0), 0u) << got[i];
        } else {
            EXPECT_EQ(got[i], want[i]);
        }
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"25/25/0", "0/25/2"}));
}

// Each case polls a cursor, gets the same failure twice, then a good batch. Requests 1, 2 and 3
// must therefore share one target: a failure neither advances the cursor nor drops it.
TEST(ChatrubateWorker, FailedPollsAreLoggedAndRetriedWithTheSameUrl) {
    struct Case {
        const char* name;
        FakeReply reply;
        std::string wantLogPart;
    };
    // The body is a complete batch with a 25-token tip. If a broken transfer were taken as an
    // answer, the total would no longer be 7.
    auto kind = [](FakeReply::Kind k) {
        FakeReply f;
        f.kind = k;
        f.body = Batch(EventJson("tip", Fixture("tip.json")), "");
        return f;
    };
    // The 500 reply carries a well-formed batch with a next URL, which must not be followed; the
    // 400 reply in StaleCursorAnswerMovesOnToItsNextUrl is treated differently.
    const Case cases[] = {
        {"401", FakeReply::Json("{}", 401), "bad response status: 401"},
        {"500", FakeReply::Json(Batch("", "http://x/next"), 500), "bad response status: 500"},
        {"garbage body", FakeReply::Json("<html>"), "invalid JSON"},
        {"truncated body", FakeReply::Json(R"({"events":[)"), "unexpected end of JSON input"},
        {"wrong type", FakeReply::Json(R"({"events":{},"nextUrl":""})"), "events"},
        {"closed at once", kind(FakeReply::Kind::CloseAtOnce), "Get \""},
        {"closed mid-body", kind(FakeReply::Kind::CloseMidBody), "Get \""},
        {"not HTTP", kind(FakeReply::Kind::Garbage), "Get \""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WorkerRig r;
        r.WriteCreds(std::string(R"({"username":"u","token":")") + kToken + "\"}");
        // The token is part of the cursor too, so the log search at the end also covers errors
        // raised while polling a next URL.
        std::string cursor = r.api.BaseUrl() + "/events/u/" + kToken + "/?i=1&timeout=10";
        r.api.Enqueue(FakeReply::Json(Batch("", cursor)));
        r.api.Enqueue(c.reply);
        r.api.Enqueue(c.reply);
        r.api.Enqueue(FakeReply::Json(Batch(EventJson("tip", R"({"tip":{"tokens":7}})"), "")));
        ServeEmptyBatches(r);
        r.Start();
        // The cursor batch and the filler batches hold no events, so a count of 1 can come from
        // the tip batch alone.
        ASSERT_TRUE(r.log.WaitFor("received events from chatrubate: 1"));
        r.Stop();
        EXPECT_EQ(r.Target(1), r.Target(2));
        EXPECT_EQ(r.Target(2), r.Target(3));
        EXPECT_EQ(r.w->TipsAmount(), 7);
        std::size_t failures = 0;
        for (const auto& m : r.log.Messages()) failures += m.find(c.wantLogPart) != std::string::npos ? 1 : 0;
        EXPECT_GE(failures, 1u) << r.log.All();
        EXPECT_EQ(r.log.All().find(kToken), std::string::npos) << r.log.All();
    }
}

TEST(ChatrubateWorker, AServerThatStopsAnsweringIsPolledAgain) {
    auto opts = eventstest::FastOptions();
    // The URL goes on asking the server for timeout=10; it is this limit on the worker's own side
    // that ends the stalled request.
    opts.pollLimit = 200ms;
    WorkerRig r(opts);
    r.WriteCreds(std::string(R"({"username":"u","token":")") + kToken + "\"}");
    FakeReply stall = FakeReply::Json(Batch("", ""));
    stall.stall = true;
    r.api.Enqueue(stall);
    r.api.Enqueue(FakeReply::Json(Batch(EventJson("tip", R"({"tip":{"tokens":4}})"), "")));
    ServeEmptyBatches(r);
    r.Start();
    ASSERT_TRUE(r.log.WaitFor("received events from chatrubate: 1"));
    r.Stop();
    EXPECT_EQ(r.Target(0), r.Target(1));
    // The request went to /events/u/ followed by the token, but the logged address leaves that
    // segment out.
    EXPECT_TRUE(r.log.Contains("Get \"" + r.api.BaseUrl() + "/events/u/?timeout=10\": ")) << r.log.All();
    EXPECT_EQ(r.log.All().find(kToken), std::string::npos);
    EXPECT_EQ(r.w->TipsAmount(), 4);
}

// A 400 is logged as a failure, yet its body is still read for the next URL. The second request
// goes to i=99 instead of repeating the first URL.
TEST(ChatrubateWorker, StaleCursorAnswerMovesOnToItsNextUrl) {
    WorkerRig r;
    r.WriteCreds(R"({"token":"t","username":"u"})");
    std::string fresh = r.api.BaseUrl() + "/events/u/t/?i=99&timeout=10";
    r.api.Enqueue(FakeReply::Json(R"({"status":"waited too long for events","events":[],"nextUrl":")" + fresh + "\"}", 400));
    ServeEmptyBatches(r);
    r.Start();
    ASSERT_TRUE(r.api.WaitForRequests(2));
    EXPECT_EQ(r.Target(1), "/events/u/t/?i=99&timeout=10");
    EXPECT_TRUE(r.log.WaitFor("bad response status: 400"));
}

TEST(ChatrubateWorker, WaitsForCredentialsAndPicksUpChanges) {
    WorkerRig r;
    ServeEmptyBatches(r);
    r.Start();
    const std::string missing =
        "configuration still does not exists: open " + r.dir.File("chatturbate.json") + ": no such file or directory";
    // Two notices show that the worker keeps looking for the file rather than reporting once and
    // giving up.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return r.Count(missing) >= 2; }));
    EXPECT_EQ(r.api.RequestCount(), 0u);

    // A file that appears is read on the next pass, without a notice.
    r.WriteCreds(R"({"token":"t1","username":"u1"})");
    // The second target, /cursor/1, shows that the worker has moved on to a cursor, which the
    // credentials saved next must displace.
    ASSERT_TRUE(r.api.WaitForRequests(2));
    EXPECT_EQ(r.Target(0), "/events/u1/t1/?timeout=10");
    EXPECT_EQ(r.Target(1), "/cursor/1");

    // New credentials: the cursor is dropped for the new first URL.
    ASSERT_TRUE(r.cr->Save(events::Creds{"t2", "u2"}));
    // Searches all requests instead of a fixed index, since an unknown number of cursor polls can
    // happen before the worker takes the notice.
    ASSERT_TRUE(testsupport::WaitUntil([&] {
        for (const auto& q : r.api.Requests())
            if (q.target == "/events/u2/t2/?timeout=10") return true;
        return false;
    }));

    // Cleared: polling stops, and the missing file is logged on every pass.
    std::size_t missingBefore = r.Count(missing);
    ASSERT_TRUE(r.cr->Clear());
    // The first new notice means the worker has passed its last poll with the old credentials.
    // Only then is the request count a steady baseline, and two further passes must leave it
    // unchanged.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return r.Count(missing) == missingBefore + 1; }));
    std::size_t before = r.api.RequestCount();
    ASSERT_TRUE(testsupport::WaitUntil([&] { return r.Count(missing) >= missingBefore + 3; }));
    EXPECT_EQ(r.api.RequestCount(), before) << "polled with the removed credentials";
    EXPECT_EQ(r.w->Status().state, events::PollStatus::State::NoCredentials);
}

TEST(ChatrubateWorker, StopDuringALongPollAbortsItThenCloses) {
    auto opts = eventstest::FastOptions();
    WorkerRig r(opts);
    r.WriteCreds(R"({"token":"t","username":"testuser"})");
    r.api.Enqueue(FakeReply::Json(Batch(EventJson("broadcastStart", Fixture("broadcastStart.json")), "")));
    FakeReply stall = FakeReply::Json(Batch("", ""));
    stall.stall = true;
    r.api.Enqueue(stall);
    r.Start();
    // Stopping earlier could catch the worker between polls; a stalled reply proves that it is
    // inside the second request.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return r.api.Stalled() == 1; }));
    r.stop.request_stop();
    // Ends while the server still holds the answer back.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return r.returned.load(); }));
    // The reply is still held back, so the worker returned because its request was cancelled and
    // not because an answer came.
    EXPECT_EQ(r.api.Stalled(), 1);
    EXPECT_TRUE(r.log.Contains("request canceled")) << r.log.All();
    // Close reported the running broadcast (here without an account login).
    EXPECT_TRUE(r.log.WaitForPart("Failed to get Quorvel Auth Header:  "));
    EXPECT_FALSE(r.w->BroadcastRunning());
}

// Unlike a stop during a poll, a stop inside a batch leaves the broadcast marked as running.
TEST(ChatrubateWorker, StopDuringABatchEndsAfterTheCurrentEventWithoutClose) {
    WorkerRig r;
    r.WriteCreds(R"({"token":"t","username":"testuser"})");
    int calls = 0;
    r.w->OnTip([&](events::TipObject, events::ChatrubateWorker&) {
        ++calls;
        r.stop.request_stop();
    });
    std::string tip = EventJson("tip", Fixture("tip.json"));
    // The first tip's handler asks for the stop, so the two tips after it are dropped: one call,
    // and 25 tokens rather than 75.
    r.api.Enqueue(FakeReply::Json(
        Batch(EventJson("broadcastStart", Fixture("broadcastStart.json")) + "," + tip + "," + tip + "," + tip, "")));
    r.Start();
    ASSERT_TRUE(testsupport::WaitUntil([&] { return r.returned.load(); }));
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(r.w->BroadcastRunning());  // no Close
    EXPECT_EQ(r.w->TipsAmount(), 25);
    // This line is written at the end of a full batch, which the early exit never reaches.
    EXPECT_FALSE(r.log.Contains("received events from chatrubate"));
}

// What the peers' own decoders take (lone surrogates, deep nesting) no longer
// fails the batch; each object is decoded once, from the bytes that came.
TEST(ChatrubateWorker, OddTipsDoNotHoldUpTheTipsAfterThem) {
    WorkerRig r;
    r.WriteCreds(R"({"token":"t","username":"u"})");
    std::vector<std::string> tips;
    r.w->OnTip([&](events::TipObject t, events::ChatrubateWorker&) {
        tips.push_back(std::to_string(t.Tip.Tokens) + " " + t.Tip.Message);
    });
    // Builds 2000 nested arrays for a member the tip does not use, placed ahead of the tip so that
    // the decoder has to get past it first.
    std::string deep;
    for (int i = 0; i < 2000; ++i) deep += "[";
    for (int i = 0; i < 2000; ++i) deep += "]";
    // The lone surrogate becomes U+FFFD. 25.0 and 1e2 are whole numbers in value but are refused
    // for an integer field because of how they are written, so the total is 10 + 25 = 35.
    std::string events = EventJson("tip", R"({"tip":{"tokens":10,"message":"hi \ud83d"}})") + "," +
                         EventJson("tip", R"({"tip":{"tokens": 25.0}})") + "," +
                         EventJson("tip", R"({"tip":{"tokens":1e2}})") + "," +
                         EventJson("tip", R"({"extra":)" + deep + R"(,"tip":{"tokens":25,"message":"after"}})");
    r.api.Enqueue(FakeReply::Json(Batch(events, "")));
    ServeEmptyBatches(r);
    r.Start();
    ASSERT_TRUE(r.log.WaitFor("received events from chatrubate: 4"));
    r.Stop();
    EXPECT_EQ(tips, (std::vector<std::string>{"10 hi \uFFFD", "25 after"}));
    EXPECT_EQ(r.w->TipsAmount(), 35);
    auto msgs = r.log.Messages();
    EXPECT_EQ(std::count(msgs.begin(), msgs.end(),
                         "unmarshal event Tip json err: json: cannot unmarshal number into field \"tokens\" of type integer"),
              2);
    EXPECT_FALSE(r.log.Contains("invalid JSON"));
}

TEST(ChatrubateWorker, LargeAndOddBatches) {
    WorkerRig r;
    r.WriteCreds(R"({"token":"t","username":"u"})");
    std::string many;
    // The comma goes before every element but the first, which keeps the list valid JSON.
    for (int i = 0; i < 10000; ++i) many += (i ? "," : "") + EventJson("tip", R"({"tip":{"tokens":1}})");
    std::string big(1 << 20, 'x');
    // The bytes FF and FE cannot occur in UTF-8, and C3 opens a two-byte sequence that the closing
    // quote cuts short. Each becomes one replacement character, three in all.
    std::string odd = "\xff\xfe bad \xc3";
    std::vector<std::string> messages;
    r.w->OnTip([&](events::TipObject t, events::ChatrubateWorker&) {
        // Leaves out the 10000 one-token tips, so that just the two unusual messages are compared.
        if (t.Tip.Tokens != 1) messages.push_back(t.Tip.Message);
    });
    r.api.Enqueue(FakeReply::Json(Batch(many, "")));
    // Text after the JSON value must not fail the batch. Its tips of 2 and 3 tokens bring the
    // total to 10005.
    r.api.Enqueue(FakeReply::Json(
        Batch(EventJson("tip", R"({"tip":{"tokens":2,"message":")" + big + "\"}}") + "," +
                  EventJson("tip", R"({"tip":{"tokens":3,"message":")" + odd + "\"}}"),
              "") +
        " trailing text after the value"));
    ServeEmptyBatches(r);
    r.Start();
    ASSERT_TRUE(r.log.WaitFor("received events from chatrubate: 10000", 60s));
    ASSERT_TRUE(r.log.WaitFor("received events from chatrubate: 2", 30s));
    r.Stop();
    EXPECT_EQ(r.w->TipsAmount(), 10005);
    // Invalid UTF-8 arrives as replacement characters.
    EXPECT_EQ(messages, (std::vector<std::string>{big, "\uFFFD\uFFFD bad \uFFFD"}));
}

}  // namespace
