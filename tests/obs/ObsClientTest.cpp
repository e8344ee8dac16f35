/*
 * Drives the OBS websocket client against a scripted fake server in the same process, from
 * handshake through requests to shutdown. A test scripts the fake's replies or options, connects
 * with explicit limits, then compares what the caller got with what the fake recorded. Replies
 * must be scripted before the request that uses them. Where several callers are involved, the
 * tests first wait until the fake has seen a request, so that the later callers really meet a busy
 * connection. Timing checks leave wide slack above the limits, and error texts are mostly compared
 * whole, so rewording one in the client breaks tests here.
 */
#include "obs/ObsClient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <future>
#include <thread>

#include "core/JsonText.h"
#include "support/FakeObsServer.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using testsupport::FakeObsServer;
using Reply = FakeObsServer::Reply;

// Limits far above what a loopback exchange needs, so that a loaded machine
// does not trip them; Short() for the tests that wait for a limit to pass.
obs::ClientLimits Fast() { return obs::ClientLimits{2000ms, 2000ms, 2000ms}; }
// The 500 ms bound the dial with its upgrade, the 300 ms the wait for authentication;
// HandshakeAndDialAreBounded relies on both figures. Only the request limit varies between tests.
obs::ClientLimits Short(std::chrono::milliseconds request = 300ms) { return obs::ClientLimits{500ms, 300ms, request}; }

// Runs `f` on the calling thread and drops its return value, so callers assign their result to a
// captured variable. The steady clock keeps wall clock changes out, and the cast cuts fractions
// off: 450.9 ms counts as 450.
template <class F>
std::chrono::milliseconds Timed(F&& f) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
}

// A port on which nothing listens: bound once, then released.
std::string DeadUrl() {
    boost::asio::io_context ioc;
    // Port 0 lets the system pick a free port. The number has to be read before close(), as a
    // closed acceptor has no local endpoint.
    boost::asio::ip::tcp::acceptor a(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
    auto port = a.local_endpoint().port();
    a.close();
    return "127.0.0.1:" + std::to_string(port);
}

// The two flags withhold one handshake step each: without `upgrade` the websocket upgrade goes
// unanswered, without `identified` the client is never told that it was accepted.
FakeObsServer::Options With(std::string password, std::int64_t rpc = 1, bool upgrade = true, bool identified = true) {
    FakeObsServer::Options o;
    o.password = std::move(password);
    o.rpcVersion = rpc;
    o.answerUpgrade = upgrade;
    o.sendIdentified = identified;
    return o;
}

// Gives the member as text, numbers included, so callers compare with "1" and not 1. The two
// markers in angle brackets keep a broken document and a missing member apart in a failure
// message.
std::string Member(const std::string& json, std::string_view key) {
    auto doc = core::json::Document::Parse(json);
    if (!doc) return "<bad json>";
    auto n = doc->Root().Find(key);
    return n.Valid() ? n.Text() : "<absent>";
}

TEST(ObsAuthTest, AuthenticationStringFollowsTheProtocol) {
    // A known-answer check: fixed inputs must give this one string, so a change in how the parts
    // are combined shows up here without any server.
    auto answer = obs::AuthenticationString("supersecretpassword", "lM3MkjlwJWiUj5dS0ybMDgWBctciSHY4B5sXIx3uuxQ=",
                                            "+IxH4CnCiqpX1rM9scsNynZzbOe4KhDeYcTNS3PDaeY=");
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(*answer, "1Ct943GAT+6YQUUX47Ia/ncufilbe6+oD6lY+5kaCu4=");
}

TEST(ObsClientTest, IdentifiesWithAndWithoutPassword) {
    for (std::string pw : {"", "s3cret"}) {
        SCOPED_TRACE("password '" + pw + "'");
        FakeObsServer fake(With(pw));
        auto c = obs::Client::Connect(fake.Url(), pw, Fast());
        ASSERT_TRUE(c) << c.error().text;
        std::string id = fake.LastIdentify();
        EXPECT_EQ(Member(id, "rpcVersion"), "1");
        EXPECT_EQ(Member(id, "eventSubscriptions"), "2047");
        // Compares two truths: the member has to be absent when the password is empty and present
        // when it is not.
        EXPECT_EQ(Member(id, "authentication") == "<absent>", pw.empty());
        // A round trip after the handshake shows that the session is usable, not merely that
        // Connect returned.
        EXPECT_TRUE((*c)->Request("GetVersion"));
    }
}

TEST(ObsClientTest, IdentifyEchoesTheOfferedRpcVersion) {
    // Offers 3 because the default offer of 1 could not tell an echo from a version fixed in the
    // client.
    FakeObsServer fake(With("", 3));
    auto c = obs::Client::Connect(fake.Url(), "", Fast());
    ASSERT_TRUE(c) << c.error().text;
    EXPECT_EQ(Member(fake.LastIdentify(), "rpcVersion"), "3");
}

TEST(ObsClientTest, RefusedPasswordCarriesCloseCodeAndReason) {
    struct Case {
        const char* name;
        std::string password;
        // In the last case the fake offers version 1, the default of With(), and the client echoes
        // it. A server that accepts 2 then closes with 4010 although the password is right.
        std::int64_t acceptedRpc;
        int code;
        std::string want;
    };
    const std::vector<Case> cases{
        {"wrong", "nope", 0, 4009, "websocket: close 4009: Authentication failed."},
        {"empty", "", 0, 4009, "websocket: close 4009: Authentication failed."},
        {"rpc refused", "right-secret", 2, 4010,
         "websocket: close 4010: Your requested RPC version is not supported by this server."},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto opts = With("right-secret");
        opts.acceptedRpcVersion = tc.acceptedRpc;
        FakeObsServer fake(opts);
        auto c = obs::Client::Connect(fake.Url(), tc.password, Fast());
        ASSERT_FALSE(c);
        EXPECT_EQ(c.error().text, tc.want);
        // The close code also travels as an error_code in the client's own category, so callers
        // can tell 4009 from 4010 without parsing the text.
        EXPECT_EQ(c.error().cause, std::error_code(tc.code, obs::CloseCodeCategory()));
        EXPECT_EQ(c.error().text.find("right-secret"), std::string::npos);
        // Searching for an empty string finds it at position 0, never npos, so the empty password
        // has to skip this check.
        if (!tc.password.empty()) {
            EXPECT_EQ(c.error().text.find(tc.password), std::string::npos);
        }
    }
}

TEST(ObsClientTest, HandshakeAndDialAreBounded) {
    {
        SCOPED_TRACE("Identified withheld");
        FakeObsServer fake(With("", 1, true, false));
        // The result needs a value before the lambda assigns the real one; "unset" in a failure
        // message would mean that the assignment never happened.
        core::Result<std::shared_ptr<obs::Client>> c = core::Error("unset");
        auto took = Timed([&] { c = obs::Client::Connect(fake.Url(), "", Short()); });
        ASSERT_FALSE(c);
        // The 300ms in the text is the authentication limit from Short(), not the dial limit of
        // 500 ms: the upgrade succeeded and only the last handshake step is missing.
        EXPECT_EQ(c.error().text, "timeout waiting for authentication: 300ms");
        EXPECT_LT(took, 2000ms);
    }
    {
        SCOPED_TRACE("upgrade never answered");
        FakeObsServer fake(With("", 1, false));
        core::Result<std::shared_ptr<obs::Client>> c = core::Error("unset");
        auto took = Timed([&] { c = obs::Client::Connect(fake.Url(), "", Short()); });
        ASSERT_FALSE(c);
        // The lower bound shows that the dial limit of 500 ms was really waited out and the
        // attempt did not fail early for another reason; 50 ms are left for timer tolerance.
        EXPECT_GE(took, 450ms);
        EXPECT_LT(took, 2500ms);
        EXPECT_NE(c.error().text.find(fake.Url()), std::string::npos) << c.error().text;
    }
    // Three ways for the first frame not to be a Hello: text that is no JSON, a well-formed
    // message with another op, and the right op without its "d" member. All of them give the same
    // error.
    for (std::string hello : {"{oops", R"({"op":2,"d":{}})", R"({"op":0})"}) {
        SCOPED_TRACE("first frame " + hello);
        auto opts = With("");
        opts.hello = hello;
        FakeObsServer fake(opts);
        auto c = obs::Client::Connect(fake.Url(), "", Fast());
        ASSERT_FALSE(c);
        EXPECT_EQ(c.error().text, "websocket: expected Hello from server");
    }
    {
        SCOPED_TRACE("nothing listening");
        auto url = DeadUrl();
        auto c = obs::Client::Connect(url, "pw-not-shown", Fast());
        ASSERT_FALSE(c);
        // Only a part of the text is matched, since the rest of a connect error depends on the
        // system.
        EXPECT_NE(c.error().text.find("refused"), std::string::npos) << c.error().text;
        EXPECT_EQ(c.error().text.find("pw-not-shown"), std::string::npos);
    }
}

TEST(ObsClientTest, ResponseStatusBecomesResultOrErrorText) {
    // The failures spell out the format: "request", the type, the status name and its code in
    // brackets, then the server's comment if it sent one. Code 999 shows that a code without a
    // name still reaches the caller, as Unknown. A success without data reads as an empty object,
    // not an empty string.
    struct Case {
        Reply reply;
        bool ok;
        std::string want;  // data on success, error text otherwise
    };
    const std::vector<Case> cases{
        {Reply::Ok(R"({"a":1})"), true, R"({"a":1})"},
        {Reply::Ok(), true, "{}"},
        {Reply::Error(500), false, "request Probe: OutputRunning (500)"},
        {Reply::Error(605, "Your specified input kind is not supported by OBS."), false,
         "request Probe: InvalidInputKind (605): Your specified input kind is not supported by OBS."},
        {Reply::Error(207), false, "request Probe: NotReady (207)"},
        {Reply::Error(999, "odd"), false, "request Probe: Unknown (999): odd"},
    };
    // One connection serves all the cases, so a failed request also has to leave it fit for the
    // next one.
    FakeObsServer fake;
    auto c = obs::Client::Connect(fake.Url(), "", Fast());
    ASSERT_TRUE(c) << c.error().text;
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.want);
        fake.Once("Probe", tc.reply);
        auto r = (*c)->Request("Probe");
        // Has to stop the case on a mismatch, because the next line reads either the value or the
        // error depending on tc.ok.
        ASSERT_EQ(r.has_value(), tc.ok);
        EXPECT_EQ(tc.ok ? *r : r.error().text, tc.want);
    }
}

TEST(ObsClientTest, RequestCarriesFreshIdAndOnlyGivenData) {
    FakeObsServer fake;
    auto c = obs::Client::Connect(fake.Url(), "", Fast());
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->Request("A"));
    ASSERT_TRUE((*c)->Request("B", R"({"sceneName":"S"})"));
    auto reqs = fake.Requests();
    ASSERT_EQ(reqs.size(), 2u);
    // A request without data must send none at all, which the fake records as an empty string, and
    // not an empty object.
    EXPECT_EQ(reqs[0].data, "");
    EXPECT_EQ(reqs[1].data, R"({"sceneName":"S"})");
    EXPECT_NE(reqs[0].id, reqs[1].id);
    for (const auto& r : reqs) {
        ASSERT_EQ(r.id.size(), 36u) << r.id;
        // A UUID is written in groups of 8, 4, 4, 4 and 12 digits. The version digit opens the
        // third group, at index 8 + 1 + 4 + 1 = 14, and the whole has 32 digits and 4 dashes, thus
        // 36 characters.
        EXPECT_EQ(r.id[14], '4') << "version 4 UUID: " << r.id;
    }
}

TEST(ObsClientTest, LateAnswerNeverSatisfiesTheNextRequest) {
    FakeObsServer fake;
    auto limits = Fast();
    // The times interlock: First is sent at 0 ms and given up at 600, then Second goes out.
    // First's answer comes at about 900, while Second still waits for its own at about 1000,
    // inside its limit that ends at about 1200. Changing one figure can undo the overlap.
    limits.request = 600ms;
    auto c = obs::Client::Connect(fake.Url(), "", limits);
    ASSERT_TRUE(c);
    Reply late = Reply::Ok(R"({"who":"first"})");
    late.delay = 900ms;
    fake.Once("First", late);
    Reply second = Reply::Ok(R"({"who":"second"})");
    second.delay = 400ms;  // arrives after the first one's late answer
    fake.Once("Second", second);

    auto r1 = (*c)->Request("First");
    ASSERT_FALSE(r1);
    EXPECT_EQ(r1.error().text, "request First: timeout waiting for response from server");
    auto r2 = (*c)->Request("Second");
    ASSERT_TRUE(r2) << r2.error().text;
    EXPECT_EQ(*r2, R"({"who":"second"})");
}

TEST(ObsClientTest, NoiseFromThePeerDoesNotDisturbAnswers) {
    FakeObsServer fake;
    auto limits = Fast();
    limits.request = 30000ms;  // 5000 events go first, on a machine that may be busy
    auto c = obs::Client::Connect(fake.Url(), "", limits);
    ASSERT_TRUE(c);
    Reply r = Reply::Ok(R"({"ok":true})");
    // Among these is a complete answer that bears another request's id, so the client has to match
    // ids and not take the next answer that comes. The others fail at parsing or have the wrong
    // shape, and must be skipped without ending the connection.
    r.before = {"{not json", "<binary>", R"({"op":7,"d":{"requestId":"someone-else","requestStatus":{"code":100}}})",
                R"({"op":7,"d":"x"})", "[]"};
    fake.Once("Noisy", r);
    fake.SendEvent("SceneItemCreated", 5000);
    auto got = (*c)->Request("Noisy");
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(*got, R"({"ok":true})");
    // Shows that the connection outlived the noise and that no leftover frame is taken for the
    // next answer.
    EXPECT_TRUE((*c)->Request("After"));
}

TEST(ObsClientTest, OneRequestInFlightAtATime) {
    FakeObsServer fake;
    Reply slow = Reply::Ok();
    // The delay makes the six callers overlap; with instant answers they might never meet, and the
    // count of outstanding requests would prove nothing.
    slow.delay = 20ms;
    fake.On("Slow", slow);
    auto limits = Fast();
    limits.request = 2000ms;
    auto c = obs::Client::Connect(fake.Url(), "", limits);
    ASSERT_TRUE(c);
    std::vector<std::future<bool>> all;
    // Futures from std::async wait for their thread when destroyed. As `all` is declared after the
    // client and the fake, it goes first, and no thread outlives what its lambda refers to.
    for (int i = 0; i < 6; ++i)
        all.push_back(std::async(std::launch::async, [&] { return (*c)->Request("Slow").has_value(); }));
    for (auto& f : all) EXPECT_TRUE(f.get());
    EXPECT_EQ(fake.Requests().size(), 6u);
    EXPECT_EQ(fake.MaxOutstanding(), 1);
}

// Callers that send request after request never keep another from its turn:
// it waits behind the requests that came before it, and no longer.
TEST(ObsClientTest, CallersTakeTurnsInTheOrderTheyCame) {
    FakeObsServer fake;
    Reply busy = Reply::Ok();
    busy.delay = 20ms;
    fake.On("Busy", busy);
    fake.On("Other", Reply::Ok());
    auto limits = Fast();
    limits.request = 5000ms;
    auto c = obs::Client::Connect(fake.Url(), "", limits);
    ASSERT_TRUE(c);
    constexpr int kBusyCallers = 3;
    std::atomic<bool> stop{false};
    std::vector<std::future<int>> busyCallers;
    for (int i = 0; i < kBusyCallers; ++i) {
        busyCallers.push_back(std::async(std::launch::async, [&] {
            int failed = 0;
            while (!stop) failed += (*c)->Request("Busy") ? 0 : 1;
            return failed;
        }));
    }
    // Waits until the busy callers have traffic under way, so that the first "Other" already meets
    // competition.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return fake.Requests().size() > 5; }));
    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        // Taken before the request, so Busy requests that slip in between count against the bound
        // too. It also puts the "Other" entries of earlier rounds below the start of the search.
        const std::size_t before = fake.Requests().size();
        auto r = (*c)->Request("Other");
        ASSERT_TRUE(r) << r.error().text;
        // Ahead of it: the request on the wire and one queued per other caller.
        auto reqs = fake.Requests();
        std::size_t at = before;
        while (at < reqs.size() && reqs[at].type != "Other") ++at;
        ASSERT_LT(at, reqs.size());
        // With three busy callers the bound is 4: if `before` is 20, "Other" may stand at index 24
        // at the latest, and 25 fails.
        EXPECT_LE(at - before, std::size_t{kBusyCallers} + 1) << "Busy requests served first";
    }
    // Must be set before the futures are collected, as each caller loops until it sees it. Each
    // future yields the number of its failed requests, so 0 means that no busy caller was refused
    // or timed out either.
    stop = true;
    for (auto& f : busyCallers) EXPECT_EQ(f.get(), 0);
}

struct Outcome {
    std::string text;  // "answered" or the error text
    std::chrono::milliseconds took{0};
};

// Starts `type` on a thread of its own; the outcome says how long it took.
std::future<Outcome> RequestAsync(obs::Client& c, std::string type) {
    // The client is held by reference and has to outlive the returned future; the type is moved
    // in, so the thread owns its text. `took` covers the wait for a turn as well as the exchange
    // itself.
    return std::async(std::launch::async, [&c, type = std::move(type)] {
        Outcome o;
        core::Result<std::string> r = core::Error("unset");
        o.took = Timed([&] { r = c.Request(type); });
        o.text = r ? "answered" : r.error().text;
        return o;
    });
}

// The answer limit counts from each caller's own send: callers that queue
// behind a slow OBS get their answers although, counted from when they came,
// they waited longer than the limit.
TEST(ObsClientTest, LimitCountsFromTheCallersOwnSend) {
    FakeObsServer fake;
    Reply slow = Reply::Ok();
    slow.delay = 2000ms;
    fake.On("Slow", slow);
    auto limits = Fast();
    limits.request = 3500ms;  // 1.5 s above each answer's delay after its send
    auto c = obs::Client::Connect(fake.Url(), "", limits);
    ASSERT_TRUE(c);
    auto first = RequestAsync(**c, "Slow");
    ASSERT_TRUE(testsupport::WaitUntil([&] { return fake.Requests().size() == 1; }));
    // These come while the first is on the wire: the third's answer comes
    // about 6 s after it asked.
    auto second = RequestAsync(**c, "Slow");
    auto third = RequestAsync(**c, "Slow");
    for (auto* f : {&first, &second, &third}) EXPECT_EQ(f->get().text, "answered");
    EXPECT_EQ(fake.Requests().size(), 3u);
    // Proves that the later callers waited inside the client: had all three been sent at once,
    // they would have been answered without testing how the limit counts.
    EXPECT_EQ(fake.MaxOutstanding(), 1);
}

// Callers of an OBS that has stopped answering each fail with the timeout
// error once their own request has gone unanswered for the limit.
TEST(ObsClientTest, CallersOfAFrozenPeerEachTimeOutAfterTheirOwnSend) {
    FakeObsServer fake;
    fake.On("GetVersion", Reply::Of(Reply::Kind::Stall));
    const auto limit = 800ms;
    auto c = obs::Client::Connect(fake.Url(), "", Short(limit));
    ASSERT_TRUE(c);
    auto first = RequestAsync(**c, "GetVersion");
    ASSERT_TRUE(testsupport::WaitUntil([&] { return fake.Requests().size() == 1; }));
    auto second = RequestAsync(**c, "GetVersion");
    auto third = RequestAsync(**c, "GetVersion");
    for (auto* f : {&first, &second, &third}) {
        Outcome o = f->get();
        EXPECT_EQ(o.text, "request GetVersion: timeout waiting for response from server");
        // The last in line sits through two limits of 800 ms and then its own, 2400 ms in all;
        // with the slack of 1500 ms the bound is 3900 ms.
        EXPECT_LT(o.took, 3 * limit + 1500ms) << "its turn and its own limit, no more";
    }
    // A caller that gave up while still queued would have sent nothing, and the count would stay
    // below 3.
    EXPECT_EQ(fake.Requests().size(), 3u) << "each waiting caller sent its request";
}

// Beyond the few callers that wait for their turn, callers of an OBS that has
// stopped answering fail at once, with a text of their own; the waiting ones
// are let go when the connection is closed.
TEST(ObsClientTest, CallersBeyondTheWaitingFewAreRefusedAtOnce) {
    FakeObsServer fake;
    fake.On("GetVersion", Reply::Of(Reply::Kind::Stall));
    auto limits = Fast();
    limits.request = 60000ms;  // nobody times out during the test
    auto c = obs::Client::Connect(fake.Url(), "", limits);
    ASSERT_TRUE(c);
    std::vector<std::future<Outcome>> calls;
    calls.push_back(RequestAsync(**c, "GetVersion"));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return fake.Requests().size() == 1; }));
    // With the first request on the wire, 17 more callers arrive: 7 find a place to wait and 10
    // are refused. Both figures follow the client's queue size and must change with it.
    constexpr int kWaiting = 7, kRefused = 10;
    for (int i = 0; i < kWaiting + kRefused; ++i) calls.push_back(RequestAsync(**c, "GetVersion"));
    auto ended = [&] {
        // Polling with a zero wait leaves the results in place. It needs valid futures, so `ended`
        // may not be called once get() has taken a result below.
        return std::count_if(calls.begin(), calls.end(),
                             [](auto& f) { return f.wait_for(0s) == std::future_status::ready; });
    };
    ASSERT_TRUE(testsupport::WaitUntil([&] { return ended() >= kRefused; }, 20s));
    std::vector<Outcome> refused, held;
    for (auto& f : calls) {
        // get() leaves the future invalid, which is how the loop after Disconnect tells the
        // callers still held from those already counted.
        if (f.wait_for(0s) == std::future_status::ready) refused.push_back(f.get());
    }
    EXPECT_EQ(refused.size(), std::size_t{kRefused});
    for (const auto& o : refused) EXPECT_EQ(o.text, "request GetVersion: too many requests waiting for OBS at once");

    (*c)->Disconnect();
    for (auto& f : calls) {
        if (f.valid()) held.push_back(f.get());
    }
    // The 7 waiting callers and the one whose request was on the wire, 8 in all, are released by
    // the same Disconnect with the same error.
    EXPECT_EQ(held.size(), std::size_t{kWaiting} + 1);
    for (const auto& o : held) EXPECT_EQ(o.text, "request GetVersion: client already disconnected");
    // Neither the refused nor the waiting callers ever reached the server.
    EXPECT_EQ(fake.Requests().size(), 1u);
}

TEST(ObsClientTest, EndedConnectionFailsRequestsWithinTheLimit) {
    struct Case {
        const char* name;
        Reply reply;
        std::string firstWant;
    };
    const std::vector<Case> cases{
        {"close frame", Reply::Of(Reply::Kind::Close), "request Probe: client already disconnected"},
        {"dropped socket", Reply::Of(Reply::Kind::Drop), "request Probe: client already disconnected"},
        {"stalled peer", Reply::Of(Reply::Kind::Stall), "request Probe: timeout waiting for response from server"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        FakeObsServer fake;
        auto c = obs::Client::Connect(fake.Url(), "", Short(1000ms));
        ASSERT_TRUE(c);
        fake.Once("Probe", tc.reply);
        core::Result<std::string> r = core::Error("unset");
        auto took = Timed([&] { r = (*c)->Request("Probe"); });
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text, tc.firstWant);
        EXPECT_LT(took, 2500ms);
        // After a close or a drop the client has to count as closed by the time the failed request
        // returns, without further waiting. A stall costs only the request, so nothing is asked of
        // the connection then.
        if (tc.reply.kind != Reply::Kind::Stall) {
            EXPECT_TRUE((*c)->IsClosed());
            auto again = (*c)->Request("Next");
            ASSERT_FALSE(again);
            EXPECT_EQ(again.error().text, "request Next: client already disconnected");
        }
    }
}

TEST(ObsClientTest, DisconnectClosesWithNormalClosure) {
    FakeObsServer fake;
    auto c = obs::Client::Connect(fake.Url(), "", Fast());
    ASSERT_TRUE(c);
    (*c)->Disconnect();
    EXPECT_TRUE((*c)->IsClosed());
    auto r = (*c)->Request("GetVersion");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "request GetVersion: client already disconnected");
    // The fake notices the close in its own time, so the close codes are read only after its
    // connection is gone. Comparing with the whole vector also rules out a second close frame.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return fake.OpenConnections() == 0; }));
    EXPECT_EQ(fake.ClientCloseCodes(), std::vector<int>{1000});
    (*c)->Disconnect();  // a second call is harmless
}

TEST(ObsClientTest, DisconnectWakesARequestInFlight) {
    FakeObsServer fake;
    fake.On("Hang", Reply::Of(Reply::Kind::Stall));
    auto limits = Fast();
    // Well above the 2500 ms allowed below, so that the request can only end in time because
    // Disconnect woke it, not through its own limit.
    limits.request = 5000ms;
    auto c = obs::Client::Connect(fake.Url(), "", limits);
    ASSERT_TRUE(c);
    auto pending = std::async(std::launch::async, [&] { return (*c)->Request("Hang"); });
    ASSERT_TRUE(testsupport::WaitUntil([&] { return fake.Requests().size() == 1; }));
    auto took = Timed([&] { (*c)->Disconnect(); });
    auto r = pending.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "request Hang: client already disconnected");
    EXPECT_LT(took, 2500ms);
}

// Runs `f` on a thread of its own and tells whether it returned within
// `limit`. A call that never returns is left behind (with what it holds).
template <class F>
bool ReturnsWithin(std::chrono::milliseconds limit, F f) {
    // The promise is shared with the detached thread because that thread may outlive this call. A
    // std::async future would not do here: its destructor waits for the thread, so a call that
    // hangs would hang the test as well.
    auto done = std::make_shared<std::promise<void>>();
    auto returned = done->get_future();
    std::thread([done, f = std::move(f)]() mutable {
        f();
        done->set_value();
    }).detach();
    return returned.wait_for(limit) == std::future_status::ready;
}

// Whatever the peer sends just as the client closes, Disconnect and the
// destructor return within a short bound. (A bad frame arriving while the
// close frame is being written used to leave the read and the close each
// waiting for the other, and the I/O thread never ended.)
TEST(ObsClientTest, DisconnectReturnsWhateverThePeerSendsAtTheClose) {
    struct Case {
        const char* name;
        std::string before;  // raw bytes the peer sends before the close
        std::string frame;   // raw bytes the peer sends instead of its close reply
    };
    // The literal is split because a hex escape takes in every hex digit that follows, and "abcd"
    // consists of them. Lengths are passed explicitly here and below, since some frames contain
    // zero bytes that would end a C string early. The cases that continue this message first deal
    // with its missing 4 bytes, such as "efgh", and 4 + 10 gives the length of 14.
    const std::string halfText("\x81\x08" "abcd", 6);  // a text frame of 8 bytes, 4 of them sent
    const std::vector<Case> cases{
        {"invalid UTF-8 text", "", std::string("\x81\x02\xc3\x28", 4)},
        {"invalid UTF-8 inside a message", halfText, std::string("\xc3\x28" "ef", 4)},
        {"reserved bits set", "", std::string("\xc1\x00", 2)},
        {"masked server frame", "", std::string("\x81\x81\x01\x02\x03\x04\x41", 7)},
        {"over-size frame", "", std::string("\x81\x7f\x00\x00\x01\x00\x00\x00\x00\x00", 10)},
        {"over-size frame after a message", halfText,
         std::string("efgh" "\x81\x7f\x00\x00\x01\x00\x00\x00\x00\x00", 14)},
        {"silence", "", ""},
        {"silence inside a message", halfText, ""},
    };
    // The second round skips Disconnect, so that the destructor alone has to close the connection.
    for (bool viaDestructor : {false, true}) {
        for (const auto& tc : cases) {
            SCOPED_TRACE(std::string(tc.name) + (viaDestructor ? ", destructor" : ", Disconnect"));
            FakeObsServer::Options o;
            o.beforeClientClose = tc.before;
            o.atClientClose = tc.frame;
            // Held by shared_ptr so that the fake can be kept alive beyond this scope if the
            // client's call hangs.
            auto fake = std::make_shared<FakeObsServer>(o);
            auto c = obs::Client::Connect(fake->Url(), "", Short(200ms));
            ASSERT_TRUE(c) << c.error().text;
            // Moved out of the result and then into the lambda, so that the test keeps no
            // reference of its own that would delay the destructor past reset().
            std::shared_ptr<obs::Client> client = std::move(*c);
            bool returned = ReturnsWithin(5000ms, [client = std::move(client), viaDestructor]() mutable {
                if (!viaDestructor) {
                    client->Disconnect();
                    EXPECT_TRUE(client->IsClosed());
                }
                // Released here and not with the lambda, because the lambda is destroyed only
                // after ReturnsWithin has signalled, and the destructor would then run outside the
                // measured time.
                client.reset();
            });
            EXPECT_TRUE(returned);
            if (!returned) {
                // Leaked on purpose: the extra reference keeps the count above zero after `fake`
                // goes out of scope.
                new std::shared_ptr<FakeObsServer>(fake);  // the stuck call may still use it
            }
        }
    }
}

}  // namespace
