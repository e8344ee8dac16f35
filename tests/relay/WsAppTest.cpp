// The hub on top of the connection interface: registration, the read loop's
// failures, the clean-up and delayed shutdown, screenshots and the tip relay.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "RelayFixtures.h"
#include "account/QuorvelApp.h"
#include "core/Log.h"
#include "events/EventsRecords.h"
#include "obs/ObsApp.h"
#include "relay/WsApp.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using relaytest::StandardRules;

// A connection that records what is sent to it and whether it was closed.
class FakeWebSocket : public httpfw::IWebSocket {
public:
    // All three send forms end in record(), so a test sees one list in sending order, whichever
    // form the hub picks. The shared forms are copied out, so a later look at the list does not
    // depend on the hub's buffer.
    void Send(std::string text) override { record(std::move(text)); }
    void Send(std::shared_ptr<const std::string> text) override { record(*text); }
    void SendOnItsThread(std::shared_ptr<const std::string> text) override { record(*text); }
    // Only the flag changes here and no callback follows. A test that wants the read error which
    // comes after a close has to call cb.onClose itself.
    void Close() override { closed_ = true; }
    bool IsOpen() const override { return !closed_; }
    const httpfw::RequestView& Handshake() const override { return handshake_; }

    // Returns a copy made under the lock, because another thread may still be sending while the
    // test compares.
    std::vector<std::string> Sent() const {
        std::lock_guard lk(mu_);
        return sent_;
    }
    bool Closed() const { return closed_; }
    int SentAfterClose() const { return sentAfterClose_; }

private:
    void record(std::string text) {
        // A send after Close() is counted and still stored below. An empty Sent() therefore proves
        // that nothing was sent at all, before or after the close.
        if (closed_) ++sentAfterClose_;
        std::lock_guard lk(mu_);
        sent_.push_back(std::move(text));
    }
    mutable std::mutex mu_;
    std::vector<std::string> sent_;
    std::atomic<bool> closed_{false};
    std::atomic<int> sentAfterClose_{0};
    const httpfw::RequestView handshake_{httpfw::Request{}};
};

// OBS with a scene screenshot at hand (the real object without a connection
// answers "client is not connected").
class ScreenshotObs : public obs::ObsApp {
public:
    // The base class is given an empty config store and a local URL just to be constructed; the
    // screenshot comes from shot_ through the override.
    explicit ScreenshotObs(std::string shot)
        : obs::ObsApp(std::make_shared<relaytest::Memory<obs::ObsConfig>>(std::nullopt), "http://localhost:1"), shot_(std::move(shot)) {}
    core::Result<std::string> GetSceneScreenshot() override { return shot_; }

private:
    std::string shot_;
};

// Builds a tip in the shape the hub receives. An anonymous one has an empty user name as well as
// the flag, and the message is empty unless given.
events::TipObject Tip(std::int64_t tokens, std::string message = "", bool anon = false) {
    events::TipObject t;
    t.Broadcaster = "room";
    t.Tip.Tokens = tokens;
    t.Tip.Message = std::move(message);
    t.Tip.IsAnon = anon;
    t.User.Username = anon ? "" : "fan";
    return t;
}

// The hub under test with its surroundings replaced: rules and OBS config in memory, a short
// shutdown delay, and an exit that is noted down instead of ending the test program. Passing
// std::nullopt as rules makes loading them fail with the missing-file text.
struct Hub {
    explicit Hub(std::optional<account::TipsRules> rules = StandardRules(),
                 std::shared_ptr<obs::ObsApp> obsApp = nullptr,
                 std::chrono::milliseconds delay = 50ms) {
        // Without an OBS object from the test the real one is used, unconnected, so a screenshot
        // request fails with its "client is not connected" error.
        if (!obsApp) obsApp = std::make_shared<obs::ObsApp>(std::make_shared<relaytest::Memory<obs::ObsConfig>>(std::nullopt), "http://localhost:1");
        auto quorvel = std::make_shared<account::QuorvelApp>(std::make_shared<relaytest::Memory<account::TipsRules>>(
                                                                 std::move(rules), "open ./tip-rules.json: no such file or directory"),
                                                             [] { return core::Ok(); }, nullptr);
        relay::WsOptions opt;
        opt.shutdownDelay = delay;
        // Stands in for the end of the process. Tests poll Exits() while the delayed check may
        // call this from elsewhere, so both sides take the lock. The lambda holds `this`, so the
        // Hub has to stay at its address.
        opt.exit = [this](int status) {
            std::lock_guard lk(mu);
            exits.push_back(status);
        };
        app = relay::NewWebsocketApp(nullptr, std::move(obsApp), std::move(quorvel), opt);
    }
    // One client as the hub sees it: the socket it writes to and the callbacks it handed back.
    // Say() calls the message callback directly on the test's thread, which is why tests can check
    // the effects on the next line.
    struct Conn {
        std::shared_ptr<FakeWebSocket> ws;
        httpfw::WsCallbacks cb;
        void Say(std::string_view m) { cb.onMessage(m, false); }
    };
    // Connecting does not register the client; that takes a "client" or "wait-event" message.
    // Until then it is not part of RegisteredCount().
    Conn Connect() {
        auto ws = std::make_shared<FakeWebSocket>();
        return Conn{ws, app->HandleConnect(ws)};
    }
    std::vector<int> Exits() {
        std::lock_guard lk(mu);
        return exits;
    }

    std::mutex mu;
    std::vector<int> exits;
    // Declared last so that the Hub's reference is dropped first on destruction, while the mutex
    // and the list used by the exit callback still exist.
    std::shared_ptr<relay::WsApp> app;
};

// A tip matches a mode only when the amounts are equal, and on a tie the lowest mode number wins.
// Amounts of zero or less match nothing, even where a level holds the same number.
TEST(TipMapping, ExactAmountLowestModeFirst) {
    struct Case {
        const char* name;
        account::TipsRules rules;
        events::TipObject tip;
        std::string level;  // "" when no mode matches
        std::int64_t duration;
    };
    auto dup = StandardRules();
    // Modes 3, 4 and 7 now all ask for 100 tokens, with durations 15, 20 and 40. The expected
    // answer, level "3" with 15, shows that the search stops at the first match.
    dup.Mode3Token = 100, dup.Mode3Duration = 15;
    dup.Mode7Token = 100;
    account::TipsRules zeros;
    auto unsetLevel = StandardRules();  // an unset level, as rules from the service may have
    // A plain equality test would pair this 0 with a tip of 0 tokens; the case expects no match.
    unsetLevel.Mode4Token = 0;
    auto negativeLevel = StandardRules();
    negativeLevel.Mode6Token = -5;
    const Case cases[] = {
        {"second mode", StandardRules(), Tip(25), "2", 10},
        {"last mode", StandardRules(), Tip(1000, "bye"), "9", 60},
        {"between two modes", StandardRules(), Tip(30), "", 0},
        {"anonymous tip", StandardRules(), Tip(10, "", true), "1", 5},
        {"same amount twice", dup, Tip(100), "3", 15},
        {"all zero rules", zeros, Tip(10), "", 0},
        {"nothing tipped, all zero rules", zeros, Tip(0), "", 0},
        {"nothing tipped, one unset level", unsetLevel, Tip(0), "", 0},
        {"negative tip, negative level", negativeLevel, Tip(-5), "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Hub hub(c.rules);
        auto got = hub.app->MapTipByRules(c.tip);
        // An empty level marks a case that must fail, with the same error text whatever the
        // reason. The loop goes on at once because there is no result to read.
        if (c.level.empty()) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().text, "unknown tokens amount");
            continue;
        }
        ASSERT_TRUE(got) << got.error().text;
        EXPECT_EQ(got->MoveType, c.level);
        EXPECT_EQ(got->Duration, c.duration);
        // Amount and message come from the tip itself, while level and duration come from the
        // rules.
        EXPECT_EQ(got->Amount, c.tip.Tip.Tokens);
        EXPECT_EQ(got->Message, c.tip.Tip.Message);
    }
}

// Of five connections two end up registered for events, one is a plain client, one says nothing
// and one changes its mind. The latest registration counts, so the switched one gets no tips.
TEST(TipRelay, SendsOnlyToEventClientsWithExactBytes) {
    testsupport::LogCapture log;
    Hub hub;
    auto events1 = hub.Connect();
    auto events2 = hub.Connect();
    auto plain = hub.Connect();
    auto silent = hub.Connect();
    auto switched = hub.Connect();
    events1.Say(R"({"type":"wait-event"})");
    events2.Say(R"({"type":"wait-event","extra":[1,2]})");
    plain.Say(R"({"type":"client"})");
    switched.Say(R"({"type":"wait-event"})");
    switched.Say(R"({"type":"client"})");

    hub.app->RelayTip(Tip(25));
    // The message holds characters that the JSON writer escapes: <, > and & as well as U+2028,
    // which is the bytes E2 80 A8 in UTF-8. The same text reaches the log with only the separator
    // escaped.
    hub.app->RelayTip(Tip(10, "a<b>&c\u2028"));

    // Whole strings are compared, so the order of the members, the escapes and the newline at the
    // end of each message are all part of what clients rely on. 25 tokens give level 2 with 10,
    // and 10 tokens give level 1 with 5.
    const std::vector<std::string> want = {
        "{\"level\":\"2\",\"reactionTime\":10,\"amount\":25,\"message\":\"\"}\n",
        "{\"level\":\"1\",\"reactionTime\":5,\"amount\":10,\"message\":\"a\\u003cb\\u003e\\u0026c\\u2028\"}\n",
    };
    EXPECT_EQ(events1.ws->Sent(), want);
    EXPECT_EQ(events2.ws->Sent(), want);
    EXPECT_TRUE(plain.ws->Sent().empty());
    EXPECT_TRUE(silent.ws->Sent().empty());
    EXPECT_TRUE(switched.ws->Sent().empty());
    EXPECT_EQ(hub.app->RegisteredCount(), 4u);  // "client" still counts, the silent one does not
    // The message of this tip is empty, which leaves the blank before the closing brace.
    EXPECT_TRUE(log.Contains("Got tip and send event: {2 10 25 }"));
    EXPECT_TRUE(log.Contains("Got tip and send event: {1 5 10 a<b>&c%E2%80%A8}"));  // the separator as an escape
}

// A tip that cannot be mapped, for want of a matching amount or of the rules themselves, is logged
// and dropped. The client is registered for events, so its empty list shows that no message was
// made up in place of a result.
TEST(TipRelay, FailuresSendNothing) {
    struct Case {
        const char* name;
        std::optional<account::TipsRules> rules;
        std::int64_t tokens;
        std::string logged;
    };
    const Case cases[] = {
        {"no such amount", StandardRules(), 30, "unknown tokens amount"},
        {"no rules file", std::nullopt, 25, "open ./tip-rules.json: no such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::LogCapture log;
        Hub hub(c.rules);
        auto conn = hub.Connect();
        conn.Say(R"({"type":"wait-event"})");
        hub.app->RelayTip(Tip(c.tokens));
        EXPECT_TRUE(conn.ws->Sent().empty());
        // Comparing the whole list also rules out a "Got tip" line next to the error.
        EXPECT_EQ(log.Messages(), std::vector<std::string>{c.logged});
    }
}

TEST(WsHub, LastClientLeavingEndsProcessAfterDelay) {
    testsupport::LogCapture log;
    Hub hub;
    auto c = hub.Connect();
    c.Say(R"({"type":"wait-event"})");
    // Plays the read loop ending with an error. The hub closes its side and, as this was the last
    // registered client, starts the delayed check.
    c.cb.onClose(core::Error("websocket: close 1000 (normal)"));
    EXPECT_TRUE(c.ws->Closed());
    ASSERT_TRUE(testsupport::WaitUntil([&] { return !hub.Exits().empty(); }));
    EXPECT_EQ(hub.Exits(), std::vector<int>{0});
    // The order matters: read error, notice, then the final line after the delay. The notice is a
    // fixed text and says 5 seconds although this hub waits 50 ms.
    EXPECT_EQ(log.Messages(), (std::vector<std::string>{"read: websocket: close 1000 (normal)",
                                                         "Zero connections detected. Shutting down in 5 seconds...",
                                                         "No more clients connected. Shutting down..."}));
}

// What calls off the shutdown is a registration, of either type. An open connection that has said
// nothing does not keep the process alive.
TEST(WsHub, RegistrationWithinDelayCancelsShutdown) {
    struct Case {
        const char* name;
        const char* secondSays;  // nullptr: connects but never registers
        bool exits;
    };
    const Case cases[] = {
        {"registered as client", R"({"type":"client"})", false},
        {"registered for events", R"({"type":"wait-event"})", false},
        {"never registers", nullptr, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::LogCapture log;
        // The 200 ms leave time for the second client to connect and register before the check
        // runs.
        Hub hub(StandardRules(), nullptr, 200ms);
        auto first = hub.Connect();
        first.Say(R"({"type":"wait-event"})");
        first.cb.onClose(core::Error("unexpected EOF"));
        auto second = hub.Connect();
        if (c.secondSays) second.Say(c.secondSays);
        if (c.exits) {
            EXPECT_TRUE(testsupport::WaitUntil([&] { return !hub.Exits().empty(); }));
        } else {
            // The cancel line is written when the check runs, so waiting for it makes sure the
            // check is over before the exits are looked at.
            ASSERT_TRUE(log.WaitFor("Shutting down cancel"));
            EXPECT_TRUE(hub.Exits().empty());
        }
    }
}

TEST(WsHub, EveryEmptyingStartsItsOwnCheck) {
    testsupport::LogCapture log;
    Hub hub(StandardRules(), nullptr, 300ms);
    auto a = hub.Connect();
    a.Say(R"({"type":"client"})");
    a.cb.onClose(core::Error("unexpected EOF"));
    auto b = hub.Connect();
    b.Say(R"({"type":"client"})");
    // Two checks are pending now, one for each time the registry became empty. When they run, c is
    // registered, so both have to log a cancel and neither may exit.
    b.cb.onClose(core::Error("unexpected EOF"));  // a second check, still pending with the first
    auto c = hub.Connect();
    c.Say(R"({"type":"client"})");
    ASSERT_TRUE(testsupport::WaitUntil([&] {
        auto m = log.Messages();
        return std::count(m.begin(), m.end(), "Shutting down cancel") == 2;
    }));
    EXPECT_TRUE(hub.Exits().empty());
}

// A page that reloads leaves, registers again and leaves again: the check its
// first leaving started must not end the process in the second quiet spell,
// which has a full delay of its own.
TEST(WsHub, AnOlderCheckDoesNotEndALaterQuietSpell) {
    testsupport::LogCapture log;
    // The delay is long enough for both leavings to fall well inside it, so the first check runs
    // while the second quiet spell is still under way and no client is registered.
    Hub hub(StandardRules(), nullptr, 1000ms);
    auto first = hub.Connect();
    first.Say(R"({"type":"wait-event"})");
    first.cb.onClose(core::Error("unexpected EOF"));
    auto reloaded = hub.Connect();
    reloaded.Say(R"({"type":"wait-event"})");
    reloaded.cb.onClose(core::Error("unexpected EOF"));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return !hub.Exits().empty(); }, 10s));
    auto m = log.Messages();
    auto cancel = std::find(m.begin(), m.end(), "Shutting down cancel");
    auto ending = std::find(m.begin(), m.end(), "No more clients connected. Shutting down...");
    // If no cancel was logged, `cancel` is the end of the list and the comparison fails as well,
    // so a missing line is caught along with a wrong order.
    EXPECT_TRUE(cancel < ending) << "the first check ended the process";
    EXPECT_EQ(hub.Exits(), std::vector<int>{0});
}

// Registrations as browsers may write them: members the hub ignores may nest
// deep or carry a lone surrogate escape.
TEST(WsHub, RegistrationsWithOddExtrasStillRegister) {
    // Builds an ignored member of nested empty arrays: a depth of 2 gives "extra":[[]].
    auto nested = [](int depth) {
        return R"({"type":"wait-event","extra":)" + std::string(static_cast<std::size_t>(depth), '[') +
               std::string(static_cast<std::size_t>(depth), ']') + "}";
    };
    const std::string cases[] = {
        nested(64),
        nested(65),
        nested(5000),
        R"({"type":"wait-event","note":"hi \ud83d"})",
        R"({"note":"\udc00","type":"wait-event"})",
    };
    for (const auto& message : cases) {
        // Cut to 60 characters, since the deepest case is more than 10,000 long.
        SCOPED_TRACE(message.substr(0, 60));
        testsupport::LogCapture log;
        Hub hub;
        auto conn = hub.Connect();
        conn.Say(message);
        EXPECT_FALSE(conn.ws->Closed());
        EXPECT_EQ(hub.app->RegisteredCount(), 1u);
        EXPECT_TRUE(log.Messages().empty());
        // The count alone would also be 1 for a plain client; the tip arriving shows that the type
        // "wait-event" was read correctly.
        hub.app->RelayTip(Tip(25));
        EXPECT_EQ(conn.ws->Sent().size(), 1u);
    }
}

// A message that cannot be parsed, or a request that fails, closes the connection and is logged
// once. A well-formed message with an unknown or missing type is ignored, and the earlier
// registration stays in force.
TEST(WsHub, BadMessagesEndTheLoopOnce) {
    struct Case {
        const char* name;
        std::string message;
        std::string logPrefix;  // "" when the connection stays open
    };
    const Case cases[] = {
        {"not JSON", "hello", "unmarshal: "},
        {"type not a string", R"({"type":5})", "unmarshal: "},
        {"unknown type", R"({"type":"dance","x":1})", ""},
        {"missing type", R"({"other":"x"})", ""},
        {"type in other case", R"({"type":"Wait-Event"})", ""},
        {"screenshot without OBS", R"({"type":"screenshot"})", "client is not connected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::LogCapture log;
        Hub hub;
        auto anchor = hub.Connect();
        // With the anchor the count falls from 2 to 1 and not to 0, so no shutdown lines mix with
        // the single log line expected below.
        anchor.Say(R"({"type":"client"})");  // keeps the registry from emptying
        auto conn = hub.Connect();
        conn.Say(R"({"type":"wait-event"})");
        conn.Say(c.message);
        if (c.logPrefix.empty()) {
            EXPECT_FALSE(conn.ws->Closed());
            EXPECT_EQ(hub.app->RegisteredCount(), 2u);
            EXPECT_TRUE(log.Messages().empty());
            continue;
        }
        EXPECT_TRUE(conn.ws->Closed());
        EXPECT_EQ(hub.app->RegisteredCount(), 1u);
        // The close the server caused comes back as the read error: no second clean-up.
        conn.cb.onClose(core::Error("use of closed network connection"));
        // The messages are taken before the tip is relayed, because relaying writes a log line
        // too.
        auto m = log.Messages();
        ASSERT_EQ(m.size(), 1u);
        // Searching backwards from position 0 can match only at the very start, so this is a
        // "begins with" test.
        EXPECT_EQ(m[0].rfind(c.logPrefix, 0), 0u) << m[0];
        hub.app->RelayTip(Tip(25));
        EXPECT_TRUE(conn.ws->Sent().empty());
    }
}

// A screenshot request needs no registration before it, and each request gets its own reply on the
// connection that asked.
TEST(WsHub, ScreenshotReplyOnSameConnection) {
    Hub hub(StandardRules(), std::make_shared<ScreenshotObs>("data:image/jpeg;base64,<&>"));
    auto conn = hub.Connect();
    conn.Say(R"({"type":"screenshot"})");
    conn.Say(R"({"type":"screenshot"})");
    const std::string want = "{\"screenshot\":\"data:image/jpeg;base64,\\u003c\\u0026\\u003e\"}\n";
    EXPECT_EQ(conn.ws->Sent(), (std::vector<std::string>{want, want}));
    EXPECT_FALSE(conn.ws->Closed());
}

// Broadcasts race with clean-ups: no connection is written to after its
// clean-up began.
TEST(WsHub, NoSendAfterCleanUp) {
    // The relay thread logs for each tip, so the output is discarded for the length of the race.
    auto old = core::SetLogSink([](std::string_view) {});
    Hub hub(StandardRules(), nullptr, 10s);
    auto anchor = hub.Connect();
    anchor.Say(R"({"type":"client"})");
    std::atomic<bool> stop{false};
    std::thread relay([&] {
        while (!stop) hub.app->RelayTip(Tip(50));
    });
    std::vector<Hub::Conn> conns;
    for (int i = 0; i < 300; ++i) {
        auto c = hub.Connect();
        c.Say(R"({"type":"wait-event"})");
        // Odd rounds end through the read error and even rounds through a bad message, so both
        // ways into the clean-up, 150 each, race with the broadcasts.
        if (i % 2) c.cb.onClose(core::Error("unexpected EOF"));
        else c.Say("not json");
        conns.push_back(std::move(c));
    }
    stop = true;
    // Joining first means no send is still on its way when the counters are read, and no thread is
    // logging when the old sink is put back.
    relay.join();
    core::SetLogSink(old);
    for (const auto& c : conns) {
        EXPECT_TRUE(c.ws->Closed());
        EXPECT_EQ(c.ws->SentAfterClose(), 0);
    }
}

}  // namespace
