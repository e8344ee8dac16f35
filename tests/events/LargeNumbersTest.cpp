// Numbers at the ends of their ranges, from the peers to the counters and
// clocks: the tips sum, the account service's token times. Each outcome is
// defined (the sanitizer build aborts on any signed overflow).
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "account/Client.h"
#include "account/QuorvelApp.h"
#include "account/TimeText.h"
#include "events/ChatrubateWorker.h"
#include "net/HttpClient.h"
#include "storage/JsonStorage.h"
#include "support/FakeHttpServer.h"
#include "support/TestSupport.h"

namespace {

using testsupport::FakeReply;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

struct Peers {
    testsupport::TempDir dir;
    testsupport::FakeHttpServer account;
    std::shared_ptr<account::Client> client;
    std::shared_ptr<account::QuorvelApp> quorvel;

    Peers() {
        account::ClientSettings s;
        s.baseUrl = account.BaseUrl();
        s.resolveHost = [](const std::string&) { return true; };
        client = account::NewClient(net::NewHttpClient(), s);
        quorvel = std::make_shared<account::QuorvelApp>(
            storage::NewJsonStorage<account::TipsRules>(dir.File("tip-rules.json")), [] { return core::Ok(); },
            client);
    }

    // The tips sum after these tips, one after another.
    std::string TipsSum(std::vector<std::int64_t> tips) {
        events::ChatrubateWorker w(nullptr, quorvel, net::NewHttpClient(), events::WorkerOptions{});
        for (auto t : tips) {
            events::TipObject tip;
            tip.Tip.Tokens = t;
            events::CountTips(tip, w);
        }
        return std::to_string(w.TipsAmount());
    }

    // A login whose answer carries this "created_at": "ok" or the error.
    std::string LoginCreatedAt(const std::string& createdAt) {
        account.Enqueue(FakeReply::Json(R"({"code":1000,"message":"","data":{"access_token":"A","expires_in":60,)"
                                        R"("created_at":")" + createdAt + R"("}})"));
        auto tok = client->LoginUser({"ann@example.com", "secret1"});
        if (!tok) return std::to_string(tok.error().HTTPCode) + " " + tok.error().Error();
        return tok->CreationTime && *tok->CreationTime != createdAt ? "ok" : "created_at kept";
    }

    // The remaining lifetime of a fresh login with this "expires_in", and
    // whether the cache then serves it.
    std::string Lifetime(std::int64_t expiresIn, std::string createdAt = "") {
        auto now = std::chrono::system_clock::now();
        account::TokenData t;
        t.AccessToken = "acc";
        t.TokenType = "bearer";
        t.ExpiresIn = expiresIn;
        t.CreationTime = createdAt.empty() ? account::FormatRfc3339Local(now) : createdAt;
        std::string out = std::to_string(account::RemainingLifetime(t, now));
        EXPECT_TRUE(quorvel->SetAuth(t));
        return out + (quorvel->GetAuth() ? " served" : " not served");
    }
};

TEST(LargeNumbers, EdgeValuesHaveDefinedOutcomes) {
    Peers p;
    struct Row {
        const char* name;
        std::function<std::string()> outcome;
        std::string want;
    };
    const Row rows[] = {
        // The tips sum holds at the ends of its range; negative tips count as they come.
        {"tips past the top", [&] { return p.TipsSum({kMax - 1, 5}); }, std::to_string(kMax)},
        {"two tips of the largest amount", [&] { return p.TipsSum({kMax, kMax}); }, std::to_string(kMax)},
        {"tips past the bottom", [&] { return p.TipsSum({kMin + 1, -5}); }, std::to_string(kMin)},
        {"a tip after the sum held", [&] { return p.TipsSum({kMax, 1, -1}); }, std::to_string(kMax - 1)},
        {"negative and zero tips", [&] { return p.TipsSum({-5, 0, 3}); }, "-2"},
        // Any RFC 3339 date in an answer is valid; the call's own start time replaces it.
        {"created_at before 1678", [&] { return p.LoginCreatedAt("1677-09-21T00:12:43Z"); }, "ok"},
        {"created_at after 2262", [&] { return p.LoginCreatedAt("2262-04-12T00:00:00Z"); }, "ok"},
        {"created_at in year 0", [&] { return p.LoginCreatedAt("0000-01-01T00:00:00Z"); }, "ok"},
        {"created_at at the very end", [&] { return p.LoginCreatedAt("9999-12-31T23:59:59.999999999-23:59"); }, "ok"},
        // The token lifetime in seconds, however large "expires_in" is.
        {"expires_in of 10^10 seconds", [&] { return p.Lifetime(10'000'000'000); }, "10000000000 served"},
        {"largest expires_in", [&] { return p.Lifetime(kMax); }, std::to_string(kMax) + " served"},
        {"smallest expires_in", [&] { return p.Lifetime(kMin); }, std::to_string(kMin) + " not served"},
        {"expires_in of -10^10 seconds", [&] { return p.Lifetime(-10'000'000'000); }, "-10000000000 not served"},
        {"created long before the clock's range",
         [&] {
             std::string got = p.Lifetime(3600, "0001-01-01T00:00:00Z");
             return got.starts_with("-") && got.ends_with(" not served") ? "run out" : got;
         },
         "run out"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.outcome(), r.want);
    }
}

}  // namespace
