#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "storage/JsonStorage.h"
#include "support/TestSupport.h"

namespace {

struct Pair {
    std::optional<std::string> Token;
    std::optional<std::string> Username;
};
constexpr auto JsonFields(core::json::Tag<Pair>) {
    using core::json::Field;
    return std::tuple{Field{"token", &Pair::Token}, Field{"username", &Pair::Username}};
}

mode_t ModeOf(const std::string& p) {
    struct stat st{};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

class JsonStorageTest : public ::testing::Test {
protected:
    testsupport::TempDir dir;
    testsupport::ScopedCwd cwd{dir.Path()};
};

TEST_F(JsonStorageTest, MissingFileErrorsNameOpAndRelativePath) {
    storage::JsonStorage<Pair> s("./chatturbate.json");
    auto r = s.Load();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "open ./chatturbate.json: no such file or directory");
    auto c = s.Clear();
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().text, "remove ./chatturbate.json: no such file or directory");
}

TEST_F(JsonStorageTest, SaveWritesCompactRecordWithMode0600AndLoadsItBack) {
    storage::JsonStorage<Pair> s("./chatturbate.json");
    ASSERT_TRUE(s.Save(Pair{}));
    EXPECT_EQ(dir.Read("chatturbate.json"), R"({"token":null,"username":null})");
    EXPECT_EQ(ModeOf(dir.File("chatturbate.json")), 0600u);
    auto back = s.Load();
    ASSERT_TRUE(back);
    EXPECT_FALSE(back->Token);

    ASSERT_TRUE(s.Save(Pair{"t<>", "u"}));
    EXPECT_EQ(dir.Read("chatturbate.json"), R"({"token":"t\u003c\u003e","username":"u"})");
    back = s.Load();
    ASSERT_TRUE(back);
    EXPECT_EQ(*back->Token, "t<>");
    ASSERT_TRUE(s.Clear());
    EXPECT_EQ(s.Load().error().text, "open ./chatturbate.json: no such file or directory");
}

TEST_F(JsonStorageTest, ReplacingKeepsTheOldModeAndLeavesNoTempFiles) {
    storage::JsonStorage<Pair> s("./c.json");
    dir.Write("c.json", "{}");
    ::chmod(dir.File("c.json").c_str(), 0640);
    ASSERT_TRUE(s.Save(Pair{"a", "b"}));
    EXPECT_EQ(ModeOf(dir.File("c.json")), 0640u);
    int files = 0;
    for (auto& e : std::filesystem::directory_iterator(dir.Path())) (void)e, ++files;
    EXPECT_EQ(files, 1);
}

TEST_F(JsonStorageTest, EmptyFileIsAJsonErrorAndEmptyObjectIsZero) {
    storage::JsonStorage<Pair> s("./c.json");
    dir.Write("c.json", "");
    EXPECT_FALSE(s.Load());
    dir.Write("c.json", "{}");
    auto r = s.Load();
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->Token);
    dir.Write("c.json", R"({"token":5})");
    EXPECT_FALSE(s.Load());
}

TEST_F(JsonStorageTest, FailedSaveKeepsTheOldFileWhole) {
    if (::geteuid() == 0) GTEST_SKIP() << "root ignores directory permissions";
    storage::JsonStorage<Pair> s("./sub/c.json");
    dir.Write("sub/c.json", R"({"token":"old","username":null})");
    ::chmod(dir.File("sub").c_str(), 0500);
    auto st = s.Save(Pair{"new", "u"});
    ::chmod(dir.File("sub").c_str(), 0700);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text, "open ./sub/c.json: permission denied");
    EXPECT_EQ(dir.Read("sub/c.json"), R"({"token":"old","username":null})");
}

TEST_F(JsonStorageTest, AWriteThatFailsPartWayKeepsTheOldFileWhole) {
    // A file-size limit makes the write fail after some bytes, as a full disk would.
    storage::JsonStorage<Pair> s("./c.json");
    const std::string old = R"({"token":"old","username":null})";
    dir.Write("c.json", old);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto st = s.Save(Pair{std::string(100000, 'x'), "u"});
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text, "write ./c.json: file too large");
    EXPECT_EQ(dir.Read("c.json"), old);
    int files = 0;
    for (auto& e : std::filesystem::directory_iterator(dir.Path())) (void)e, ++files;
    EXPECT_EQ(files, 1) << "the temporary file is removed";
}

TEST_F(JsonStorageTest, ConcurrentSavesLeaveOneWholeRecord) {
    storage::JsonStorage<Pair> s("./c.json");
    std::string big(100000, 'x');
    std::vector<std::thread> ts;
    for (int i = 0; i < 8; ++i) {
        ts.emplace_back([&, i] {
            for (int k = 0; k < 20; ++k) (void)s.Save(Pair{std::string(1, static_cast<char>('a' + i)) + big, "u"});
        });
    }
    for (auto& t : ts) t.join();
    auto r = s.Load();
    ASSERT_TRUE(r) << r.error().text;
    ASSERT_TRUE(r->Token);
    EXPECT_EQ(r->Token->size(), big.size() + 1);
}

}  // namespace
