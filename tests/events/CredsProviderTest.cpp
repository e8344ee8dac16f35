#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "events/CredsProvider.h"
#include "storage/JsonStorage.h"
#include "support/TestSupport.h"

namespace {

using events::Creds;
using testsupport::TempDir;

struct ProviderFixture : ::testing::Test {
    TempDir dir;
    std::string path = dir.File("chatturbate.json");
    std::shared_ptr<events::CredsProvider> p = events::NewTokenProvider(storage::NewJsonStorage<Creds>(path));
};

TEST_F(ProviderFixture, LoadsWhileAMemberIsAbsent) {
    // No file: both absent, the storage's error, flag false; the next Get tries again.
    auto r = p->Get();
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.creds, Creds{});
    EXPECT_NE(r.status.error().text.find("no such file or directory"), std::string::npos) << r.status.error().text;
    EXPECT_FALSE(p->IsFill());

    dir.Write("chatturbate.json", R"({"token":"t1"})");
    r = p->Get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status.error().text, "token or username not filled");
    EXPECT_EQ(r.creds.Token, "t1");
    EXPECT_FALSE(r.creds.Username.has_value());
    EXPECT_TRUE(p->IsFill());

    // Empty texts count as present: Filled, and from now on answered from memory.
    dir.Write("chatturbate.json", R"({"token":"","username":""})");
    r = p->Get();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.creds, (Creds{"", ""}));
    dir.Write("chatturbate.json", R"({"token":"other","username":"other"})");
    EXPECT_EQ(p->Get().creds, (Creds{"", ""}));
}

TEST_F(ProviderFixture, FailedLoadKeepsCredentialsInHandButReturnsNone) {
    dir.Write("chatturbate.json", R"({"username":"u"})");
    (void)p->Get();
    dir.Write("chatturbate.json", R"({"username":5})");
    auto r = p->Get();
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.creds, Creds{});
    EXPECT_FALSE(p->IsFill());
    // The record in hand is still the partial one: a good file completes it.
    dir.Write("chatturbate.json", R"({"username":"u","token":"t"})");
    EXPECT_EQ(p->Get().creds, (Creds{"t", "u"}));
}

TEST_F(ProviderFixture, SaveStoresAnswersFromMemoryAndQueuesANotice) {
    ASSERT_TRUE(p->Save(Creds{"tok", "user"}));
    EXPECT_EQ(dir.Read("chatturbate.json"), R"({"token":"tok","username":"user"})");
    std::filesystem::remove(path);
    auto r = p->Get();
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.creds, (Creds{"tok", "user"}));
    EXPECT_TRUE(p->IsFill());
    auto notice = p->Updated()->TryPop();
    ASSERT_TRUE(notice);
    EXPECT_EQ(*notice, (Creds{"tok", "user"}));
    EXPECT_EQ(p->Updated(), p->Updated());
}

TEST_F(ProviderFixture, SavingAPartialRecordReportsItOnGet) {
    ASSERT_TRUE(p->Save(Creds{std::nullopt, "user"}));
    EXPECT_EQ(dir.Read("chatturbate.json"), R"({"token":null,"username":"user"})");
    auto r = p->Get();
    EXPECT_EQ(r.status.error().text, "token or username not filled");
    EXPECT_EQ(r.creds, (Creds{std::nullopt, "user"}));
}

TEST(CredsProvider, FailedSaveOrClearChangesNothingAndQueuesNothing) {
    TempDir dir;
    auto p = events::NewTokenProvider(storage::NewJsonStorage<Creds>(dir.File("missing-dir/chatturbate.json")));
    EXPECT_FALSE(p->Save(Creds{"t", "u"}));
    EXPECT_FALSE(p->IsFill());
    EXPECT_EQ(p->Updated()->Size(), 0u);

    auto ok = events::NewTokenProvider(storage::NewJsonStorage<Creds>(dir.File("c.json")));
    ASSERT_TRUE(ok->Save(Creds{"t", "u"}));
    (void)ok->Updated()->TryPop();
    std::filesystem::remove(dir.File("c.json"));
    auto st = ok->Clear();
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().text.find("no such file or directory"), std::string::npos);
    EXPECT_EQ(ok->Get().creds, (Creds{"t", "u"}));
    EXPECT_TRUE(ok->IsFill());
    EXPECT_EQ(ok->Updated()->Size(), 0u);
}

TEST_F(ProviderFixture, ClearForgetsAndQueuesAnEmptyNotice) {
    ASSERT_TRUE(p->Save(Creds{"t", "u"}));
    ASSERT_TRUE(p->Clear());
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_FALSE(p->IsFill());
    EXPECT_EQ(p->Updated()->TryPop(), (Creds{"t", "u"}));
    EXPECT_EQ(p->Updated()->TryPop(), Creds{});
    EXPECT_FALSE(p->Get().ok());
}

// The worker takes at most one notice per pass, and a pass can last a whole
// poll. Senders never wait for it: beyond the two notices the queue holds,
// a save adds none, and the notices queued make the worker read the latest.
TEST_F(ProviderFixture, SendersNeverWaitForTheWorker) {
    std::vector<std::thread> savers;
    for (int i = 0; i < 40; ++i) {
        savers.emplace_back([&, i] { EXPECT_TRUE(p->Save(Creds{std::to_string(i), "u"})); });
    }
    for (auto& t : savers) t.join();  // no notice is taken meanwhile
    ASSERT_TRUE(p->Save(Creds{"last", "u"}));
    ASSERT_TRUE(p->Clear());
    ASSERT_TRUE(p->Save(Creds{"after clear", "u"}));
    EXPECT_EQ(p->Updated()->Size(), 2u);
    EXPECT_TRUE(p->Updated()->TryPop());
    EXPECT_EQ(p->Get().creds.Token, "after clear");  // what the worker reads for the notice
    EXPECT_TRUE(p->Updated()->TryPop());
    EXPECT_FALSE(p->Updated()->TryPop());
}

}  // namespace
