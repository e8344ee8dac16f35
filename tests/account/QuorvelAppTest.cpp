/*
 * Exercises QuorvelApp from outside, with a fake HTTP server, a temporary directory and a clock
 * that moves only when a test moves it. The tests cover two kinds of state: the login token with
 * its fallback header value, and the tip rules with the product list that goes with them. Server
 * replies are queued and used in order, so a rules update needs its products reply queued before
 * its rules reply. Rules live both in memory and in a JSON file, and many checks compare the two.
 */
#include "account/QuorvelApp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "account/TimeText.h"
#include "core/Json.h"
#include "storage/JsonStorage.h"
#include "support/FakeHttpServer.h"
#include "support/TestSupport.h"

namespace {

using account::QuorvelApp;
using account::TipsRules;
using account::TokenData;
using testsupport::FakeReply;
using namespace std::chrono_literals;

constexpr const char* kAuth = "Bearer browser-token";

// The items go into the array as they are, so an empty string gives an empty list. Code 1000 marks
// success here; replies with code 3 or 5 are used as refusals.
std::string ProductsBody(const std::string& items) { return R"({"code":1000,"message":"","data":[)" + items + "]}"; }
std::string RulesBody(const std::string& items) { return R"({"code":1000,"message":"","data":[)" + items + "]}"; }
// The id is inserted without escaping, so it must not contain quotes or backslashes. The same text
// serves as an item of a server reply and as the whole content of the rules file.
std::string Rule(const std::string& productId, int token) {
    return R"({"productId":")" + productId + R"(","platformId":"11111","mode1Token":)" + std::to_string(token) +
           R"(,"mode1Duration":5,"id":"set-)" + productId + R"(","userId":"u"})";
}

class QuorvelAppTest : public ::testing::Test {
protected:
    QuorvelAppTest() {
        account::ClientSettings s;
        s.baseUrl = server.BaseUrl();
        s.resolveHost = [](const std::string&) { return true; };
        client = account::NewClient(net::NewHttpClient(), s);
        store = storage::NewJsonStorage<TipsRules>(dir.File("tip-rules.json"));
        app = MakeApp(store);
    }
    // Builds another app on the same client, clock and reload counter but with the given storage.
    // A new app starts with no rules and no product list in memory, which tests rely on when they
    // need a fresh load.
    std::shared_ptr<QuorvelApp> MakeApp(std::shared_ptr<QuorvelApp::TipRulesStorage> st) {
        return std::make_shared<QuorvelApp>(
            std::move(st),
            [this] {
                // Counts the call and then reports failure, so a successful update also proves
                // that a failed reload does not fail it.
                ++reloads;
                return core::Status{core::Error{"client is nil"}};
            },
            client, [this] {
                // Takes the lock that Advance writes under, so the app may ask for the time from
                // any thread.
                std::lock_guard lk(clockMu);
                return now;
            });
    }
    void Advance(std::chrono::seconds d) {
        std::lock_guard lk(clockMu);
        now += d;
    }
    // A larger age moves the creation time back, so the lifetime left is expiresIn minus age:
    // Token(3600, 7200s) ran out an hour ago.
    TokenData Token(std::int64_t expiresIn, std::chrono::milliseconds age = 0ms, std::string type = "bearer") {
        TokenData t;
        t.AccessToken = "acc-1";
        t.TokenType = std::move(type);
        t.RefreshToken = "ref-1";
        t.ExpiresIn = expiresIn;
        t.Scope = "all";
        t.CreationTime = account::FormatRfc3339Local(now - age);
        return t;
    }

    testsupport::TempDir dir;
    testsupport::FakeHttpServer server;
    std::shared_ptr<account::Client> client;
    std::shared_ptr<storage::JsonStorage<TipsRules>> store;
    std::mutex clockMu;
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
    std::atomic<int> reloads{0};
    // Declared last so that it is destroyed first, while the clock, mutex and counter its
    // callbacks reach through this still exist.
    std::shared_ptr<QuorvelApp> app;
};

TEST_F(QuorvelAppTest, LoginHeaderLastsForTheTokenLifetimeThenFallsBack) {
    ASSERT_TRUE(app->SetAuthToken("Custom platforms-value"));
    ASSERT_TRUE(app->SetAuth(Token(3600)));
    auto rec = app->GetAuth();
    ASSERT_TRUE(rec);
    // The clock has not moved since the login, so building Token(3600) again gives the same
    // creation time and the two encodings can be equal.
    EXPECT_EQ(core::json::Encode(*rec), core::json::Encode(Token(3600)));  // every field comes back
    EXPECT_EQ(app->GetAuthHeader().value_or(""), "Bearer acc-1");
    Advance(3599s);
    EXPECT_EQ(app->GetAuthHeader().value_or(""), "Bearer acc-1");
    // Brings the total to 3600 s, the exact lifetime: the token is served with one second left and
    // gone with none.
    Advance(1s);
    testsupport::LogCapture log;
    EXPECT_EQ(app->GetAuthHeader().value_or(""), "Custom platforms-value");
    EXPECT_EQ(log.Messages(), (std::vector<std::string>{"Error getting credentials from cache: Entry not found",
                                                        "Failed to get Quorvel credentials:  Entry not found"}));
}

TEST_F(QuorvelAppTest, OnlyZeroLifetimeNeverExpiresAndRunOutTokensAreNotServed) {
    ASSERT_TRUE(app->SetAuth(Token(0)));
    Advance(std::chrono::hours(24 * 365 * 5));
    EXPECT_EQ(app->GetAuthHeader().value_or(""), "Bearer acc-1");

    // A token that ran out before it reached us replaces the old one but is never served.
    ASSERT_TRUE(app->SetAuth(Token(3600, 7200s)));
    EXPECT_FALSE(app->GetAuth());
    // A negative lifetime counts as run out; it must not be taken for the zero that means no
    // expiry.
    ASSERT_TRUE(app->SetAuth(Token(-5)));
    EXPECT_FALSE(app->GetAuth());
    // Rounded to whole seconds: 0.4 s left counts as run out, 0.6 s as one second.
    ASSERT_TRUE(app->SetAuth(Token(10, 9600ms)));
    // The 0.4 s left rounds to 0. That zero is a computed remainder and must not be confused with
    // ExpiresIn 0, or a token that just ran out would last forever.
    EXPECT_FALSE(app->GetAuth());
    ASSERT_TRUE(app->SetAuth(Token(10, 9400ms)));
    EXPECT_TRUE(app->GetAuth());
    // Halves round away from zero: 0.6 s and 0.5 s left give 1, 0.4 s gives 0, and half a second
    // past the end gives -1. This needs a creation time text that keeps fractions of a second.
    EXPECT_EQ(account::RemainingLifetime(Token(10), now + std::chrono::milliseconds(9400)), 1);
    EXPECT_EQ(account::RemainingLifetime(Token(10), now + std::chrono::milliseconds(9500)), 1);
    EXPECT_EQ(account::RemainingLifetime(Token(10), now + std::chrono::milliseconds(9600)), 0);
    EXPECT_EQ(account::RemainingLifetime(Token(10), now + std::chrono::milliseconds(10500)), -1);
}

TEST_F(QuorvelAppTest, WithoutAnyLoginTheHeaderFailsAfterFourLogLines) {
    testsupport::LogCapture log;
    auto h = app->GetAuthHeader();
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().text, "Entry not found");
    // The login is looked up first and the fallback value second, and each miss logs two lines.
    // The caller gets the error of the second lookup.
    EXPECT_EQ(log.Messages(), (std::vector<std::string>{"Error getting credentials from cache: Entry not found",
                                                        "Failed to get Quorvel credentials:  Entry not found",
                                                        "Error getting credentials from cache: Entry not found",
                                                        "Failed to get token:  Entry not found"}));
}

TEST_F(QuorvelAppTest, SchemeWordGetsACapitalFirstLetter) {
    ASSERT_TRUE(app->SetAuthToken("Fallback f"));
    struct Case {
        std::string type;
        std::string want;
    };
    // Only the first letter changes, so "mAC" keeps its other capitals. The accented row needs the
    // whole two-byte UTF-8 character converted, since it is the second byte that differs between
    // the two cases.
    const std::vector<Case> cases = {
        {"bearer", "Bearer acc-1"},
        {"Bearer", "Bearer acc-1"},
        {"mAC", "MAC acc-1"},
        {"\xC3\xA9tag", "\xC3\x89tag acc-1"},  // é -> É
        {"", "Fallback f"},                    // no scheme word: the fallback value
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        ASSERT_TRUE(app->SetAuth(Token(3600, 0ms, c.type)));
        EXPECT_EQ(app->GetAuthHeader().value_or("<error>"), c.want);
    }
}

TEST_F(QuorvelAppTest, RealisticTokensFitAndOversizedOnesAreRefusedKeepingThePrevious) {
    TokenData big = Token(3600);
    // Two strings of 8000 characters must fit together in one saved login, while the single
    // 204800-character token below must not.
    big.AccessToken = std::string(8000, 'a');
    big.RefreshToken = std::string(8000, 'r');
    ASSERT_TRUE(app->SetAuth(big));
    TokenData huge = Token(3600);
    huge.AccessToken = std::string(200 * 1024, 'h');
    testsupport::LogCapture log;
    auto st = app->SetAuth(huge);
    ASSERT_FALSE(st);
    ASSERT_EQ(log.Messages().size(), 1u);
    EXPECT_EQ(log.Messages()[0], "Error saving credentials to cache: " + st.error().text);
    // The log line carries the error text but must not leak any of the token.
    EXPECT_EQ(log.Messages()[0].find("hhhh"), std::string::npos);
    EXPECT_EQ(app->GetAuth().value_or(TokenData{}).AccessToken, big.AccessToken);
}

TEST_F(QuorvelAppTest, UpdatePicksTheSetOfTheFirstProductInUse) {
    struct Case {
        const char* name;
        std::string products;
        std::string rules;
        std::string wantProductId;
    };
    // Rules list 9 before 7, so a result of 7 can only come from matching a product, and 9 shows
    // the fall back to the first set listed. Ids are matched as text here: "07" is not product 7,
    // although GetProductInfo reads ids as numbers and accepts "007".
    const std::vector<Case> cases = {
        {"two in use, first listed wins", R"({"productId":7,"inUse":true},{"productId":9,"inUse":true})",
         Rule("9", 90) + "," + Rule("7", 70), "7"},
        {"none in use", R"({"productId":7},{"productId":9})", Rule("9", 90) + "," + Rule("7", 70), "9"},
        {"no set for the product in use", R"({"productId":5,"inUse":true})", Rule("9", 90) + "," + Rule("7", 70),
         "9"},
        {"leading zeros do not match", R"({"productId":7,"inUse":true})", Rule("07", 1) + "," + Rule("7", 70), "7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.Enqueue(FakeReply::Json(ProductsBody(c.products)));
        server.Enqueue(FakeReply::Json(RulesBody(c.rules)));
        int reloadsBefore = reloads;
        auto st = app->UpdateTipRules(kAuth);
        ASSERT_TRUE(st) << st.error().Error();
        auto inForce = app->GetTipRules();
        ASSERT_TRUE(inForce);
        EXPECT_EQ(inForce->ProductId, c.wantProductId);
        auto saved = store->Load();
        ASSERT_TRUE(saved);
        // Comparing the encodings covers each encoded field, not just the product id.
        EXPECT_EQ(core::json::Encode(*saved), core::json::Encode(*inForce));
        EXPECT_EQ(reloads, reloadsBefore + 1);  // its failure is ignored
    }
    auto reqs = server.Requests();
    ASSERT_GE(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].path, "/system/product");
    EXPECT_EQ(reqs[1].path, "/system/streamer/platform/tip");
    EXPECT_EQ(reqs[1].Header("Authorization"), kAuth);
}

TEST_F(QuorvelAppTest, UpdateFailuresLeaveRulesAloneUnlessOnlyTheSaveFails) {
    // Puts set "1" in force and on disk, the state that both failures below must leave untouched.
    server.Enqueue(FakeReply::Json(ProductsBody("")));
    server.Enqueue(FakeReply::Json(RulesBody(Rule("1", 10))));
    ASSERT_TRUE(app->UpdateTipRules(kAuth));

    // Each failing stage has its own HTTP code: 424 for a refused product list, 404 for an empty
    // list of sets and 500 for a failed save.
    server.Enqueue(FakeReply::Json(R"({"code":3,"message":"expired"})"));
    auto st = app->UpdateTipRules(kAuth);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().HTTPCode, 424);
    EXPECT_EQ(st.error().ErrorMessageForUser, "failed get products list with error (code: 3, message: expired)");
    server.Enqueue(FakeReply::Json(ProductsBody("")));
    server.Enqueue(FakeReply::Json(RulesBody("")));
    st = app->UpdateTipRules(kAuth);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().HTTPCode, 404);
    EXPECT_EQ(app->GetTipRules()->ProductId, "1");
    EXPECT_EQ(store->Load()->ProductId, "1");

    // Saving fails: the new set is in force anyway, the overlay is not reloaded.
    auto badStore = storage::NewJsonStorage<TipsRules>(dir.File("missing-dir/tip-rules.json"));
    auto other = MakeApp(badStore);
    server.Enqueue(FakeReply::Json(ProductsBody("")));
    server.Enqueue(FakeReply::Json(RulesBody(Rule("2", 20))));
    int reloadsBefore = reloads;
    st = other->UpdateTipRules(kAuth);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().HTTPCode, 500);
    EXPECT_EQ(st.error().ErrorMessageForUser, "Internal server error");
    // The internal error text names the path, while the text for the user stays general.
    EXPECT_NE(st.error().Error().find("missing-dir"), std::string::npos) << st.error().Error();
    EXPECT_EQ(other->GetTipRules()->ProductId, "2");
    EXPECT_EQ(reloads, reloadsBefore);
}

TEST_F(QuorvelAppTest, RulesLoadFromTheFileOnFirstUseAndRetryAfterFailure) {
    // The failure is not remembered: once the file exists, the next call loads it. Only a
    // successful load is kept, which is why the later edit to 44 still reads as 33.
    auto missing = app->GetTipRules();
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().text.find("no such file or directory"), std::string::npos) << missing.error().text;
    dir.Write("tip-rules.json", Rule("3", 33));
    auto loaded = app->GetTipRules();
    ASSERT_TRUE(loaded) << loaded.error().text;
    EXPECT_EQ(loaded->Mode1Token, 33);
    // Later edits of the file are not seen.
    dir.Write("tip-rules.json", Rule("4", 44));
    EXPECT_EQ(app->GetTipRules()->Mode1Token, 33);
}

TEST_F(QuorvelAppTest, ProductInfoUsesTheRulesProductAndKeepsTheFirstList) {
    auto early = app->GetProductInfo(kAuth);
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().text, "tip rules still not loaded");
    // With no rules there is no product id to look for, so the call fails before it sends a
    // request.
    EXPECT_EQ(server.RequestCount(), 0u);

    dir.Write("tip-rules.json", Rule("+9", 1));
    // Called for its effect: it brings the rules into memory, where GetProductInfo expects them.
    // The id "+9" is then read as the number 9.
    ASSERT_TRUE(app->GetTipRules());
    server.Enqueue(FakeReply::Json(ProductsBody(R"({"productId":7,"name":"seven"},{"productId":9,"name":"nine"})")));
    auto p = app->GetProductInfo(kAuth);
    ASSERT_TRUE(p) << p.error().text;
    EXPECT_EQ(p->Name, "nine");
    // The kept list is used: no second request, a product added later stays unknown.
    EXPECT_TRUE(app->GetProductInfo(kAuth));
    EXPECT_EQ(server.RequestCount(), 1u);

    struct Case {
        std::string productId;
        std::string wantError;  // empty: found
    };
    // The whole text must be a decimal integer, so the trailing space in "7 " is refused, and so
    // is a 20-digit number too large for 64 bits. "-7" is a valid integer that matches no product.
    const std::vector<Case> cases = {
        {"-7", "product with id spcified in tip rules not found in products list"},
        {"11", "product with id spcified in tip rules not found in products list"},
        {"abc", "productId \"abc\" in the tip rules is not a decimal integer"},
        {"7 ", "productId \"7 \" in the tip rules is not a decimal integer"},
        {"", "productId \"\" in the tip rules is not a decimal integer"},
        {"99999999999999999999", "productId \"99999999999999999999\" in the tip rules is not a decimal integer"},
        {"007", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.productId);
        dir.Write("tip-rules.json", Rule(c.productId, 1));
        // A new app for each row, because one that already holds rules and a product list would
        // ignore the rewritten file and the new reply.
        auto fresh = MakeApp(store);
        ASSERT_TRUE(fresh->GetTipRules());
        // Each row has to use up its reply, even when the id is not a number. One left in the
        // queue would answer the refused request after the loop.
        server.Enqueue(FakeReply::Json(ProductsBody(R"({"productId":7,"name":"seven"})")));
        auto r = fresh->GetProductInfo(kAuth);
        if (c.wantError.empty()) {
            ASSERT_TRUE(r) << r.error().text;
            EXPECT_EQ(r->Name, "seven");
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().text, c.wantError);
        }
    }

    // A refused list gives the refusal's cause.
    auto fresh = MakeApp(store);
    ASSERT_TRUE(fresh->GetTipRules());
    server.Enqueue(FakeReply::Json(R"({"code":5,"message":"no"})"));
    auto refused = fresh->GetProductInfo(kAuth);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "failed get products list with error (code: 5, message: no)");
}

TEST_F(QuorvelAppTest, ReadersNeverSeeAHalfReplacedRuleSet) {
    // Replies are chosen by path instead of queued. The counter sits behind a shared pointer, so
    // copies of the handler keep counting together.
    server.SetHandler([n = std::make_shared<std::atomic<int>>(0)](const testsupport::RecordedRequest& r) {
        if (r.path == "/system/product") return FakeReply::Json(ProductsBody(""));
        int k = ++*n;
        // Every set carries the same number in its token and its id.
        return FakeReply::Json(RulesBody(R"({"productId":")" + std::to_string(k) + R"(","mode1Token":)" +
                                         std::to_string(k) + "}"));
    });
    // Rules must be in force before the readers start, since a reader also counts a failed
    // GetTipRules as torn.
    ASSERT_TRUE(app->UpdateTipRules(kAuth));
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            while (!stop) {
                auto r = app->GetTipRules();
                // Set 5 has product id "5" and token 5, so a mix of two sets shows up as a
                // mismatch.
                if (!r || r->ProductId != std::to_string(r->Mode1Token)) ++torn;
            }
        });
    }
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(app->UpdateTipRules(kAuth));
    // Must come before the joins, because the readers loop until they see it.
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(torn.load(), 0);
}

TEST(QuorvelAppFactoryTest, WithoutAnOverlayReloadTheRulesAreStillSaved) {
    testsupport::TempDir dir;
    testsupport::FakeHttpServer server;
    account::ClientSettings s;
    s.baseUrl = server.BaseUrl();
    // The null argument stands where the fixture passes its reload callback; the update has to
    // succeed without calling it.
    auto app = account::NewQuorvelApp(storage::NewJsonStorage<TipsRules>(dir.File("r.json")), nullptr,
                                      account::NewClient(net::NewHttpClient(), s));
    server.Enqueue(FakeReply::Json(ProductsBody("")));
    server.Enqueue(FakeReply::Json(RulesBody(Rule("1", 10))));
    EXPECT_TRUE(app->UpdateTipRules(kAuth));
    // The app saves its own encoding of the rules and not the server's text, so the expected value
    // is decoded and encoded the same way.
    EXPECT_EQ(dir.Read("r.json"), core::json::Encode(core::json::Decode<TipsRules>(Rule("1", 10)).value()));
}

}  // namespace
