/*
 * Checks how a JSON record is saved to and loaded from a file, by looking at the real file system
 * around each call. The fixture gives each test a temporary directory and makes it the working
 * directory, so a path such as "./c.json" given to the storage and dir.File("c.json") name the
 * same file. The tests cover the error texts, the mode and kind of the saved file, the size limit,
 * saves that fail or run at once, and the removal of leftover temporary files. Tests that loop
 * over cases empty the directory after each one, so that the next starts clean.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <future>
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
// Binds the JSON names to the members. The order here is the order the tests expect in the saved
// text, token before username.
constexpr auto JsonFields(core::json::Tag<Pair>) {
    using core::json::Field;
    return std::tuple{Field{"token", &Pair::Token}, Field{"username", &Pair::Username}};
}

// Follows a symbolic link, so for a link this is the mode of its target. If stat fails, the zeroed
// struct makes the result 0.
mode_t ModeOf(const std::string& p) {
    struct stat st{};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

class JsonStorageTest : public ::testing::Test {
protected:
    // The order matters: cwd is built from the path of dir, and members are destroyed in reverse,
    // so cwd goes before the directory does.
    testsupport::TempDir dir;
    testsupport::ScopedCwd cwd{dir.Path()};
};

// The path in the message is the one given to the constructor, with its leading "./", not an
// absolute one.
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
    // Unset members are written as null rather than left out.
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

// The files hold tokens: after a save the file is a regular file of mode
// 0600 whatever stood there before. A symbolic link is replaced, neither
// followed nor copied: its target keeps its content and mode.
TEST_F(JsonStorageTest, EverySaveLeavesARegularFileOfMode0600) {
    namespace fs = std::filesystem;
    // A row with link set puts the old content in elsewhere.json and makes c.json a link to it;
    // otherwise c.json itself is the old file.
    struct Case {
        const char* name;
        mode_t before;  // of the file, or of the link's target
        bool link;
    };
    const Case cases[] = {
        {"0666", 0666, false}, {"0644", 0644, false}, {"0604", 0604, false},
        {"0400", 0400, false}, {"0640", 0640, false}, {"link to 0644", 0644, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string target = c.link ? "elsewhere.json" : "c.json";
        dir.Write(target, "{}");
        ASSERT_EQ(::chmod(dir.File(target).c_str(), c.before), 0);
        if (c.link) fs::create_symlink(dir.File(target), dir.File("c.json"));
        storage::JsonStorage<Pair> s("./c.json");
        ASSERT_TRUE(s.Save(Pair{"a", "b"}));
        struct stat st{};
        // lstat looks at the name itself. With stat, a link left in place would pass as the
        // regular file it points to.
        ASSERT_EQ(::lstat(dir.File("c.json").c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        // The mask 07777 also takes in the set-user-ID, set-group-ID and sticky bits, which ModeOf
        // leaves out.
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(dir.Read("c.json"), R"({"token":"a","username":"b"})");
        if (c.link) {
            EXPECT_EQ(dir.Read(target), "{}");
            EXPECT_EQ(ModeOf(dir.File(target)), c.before);
        }
        std::vector<std::string> files;
        for (auto& e : fs::directory_iterator(dir.Path())) files.push_back(e.path().filename().string());
        // The link case leaves two files, c.json and the untouched elsewhere.json; the others
        // leave c.json alone. One more would be a leftover of the save.
        EXPECT_EQ(files.size(), c.link ? 2u : 1u) << "no temporary file is left";
        // Without this, create_symlink would throw in the link case because c.json already exists.
        for (auto& e : fs::directory_iterator(dir.Path())) fs::remove_all(e.path());
    }
}

// A settings file is read only when it is a regular file of at most 1 MB:
// a FIFO must not hold the reader up, nor a device that never ends fill the
// memory.
TEST_F(JsonStorageTest, OnlyRegularFilesOfAtMostOneMegabyteAreRead) {
    namespace fs = std::filesystem;
    struct Case {
        const char* name;
        std::function<void()> make;
        std::string error;
    };
    // The text around the token takes 27 bytes: 10 for the opening up to the token's first
    // character and 17 from its closing quote to the brace. A token of kMaxFileBytes - 27
    // characters thus brings the file to exactly the limit.
    const std::string full = R"({"token":")" + std::string(storage::kMaxFileBytes - 27, 'x') + R"(","username":"u"})";
    ASSERT_EQ(full.size(), storage::kMaxFileBytes);
    // The oversized case adds one blank after the closing brace. The text is still valid JSON, so
    // the size alone can be the reason to refuse it. An empty error string marks the case that
    // must load.
    const Case cases[] = {
        {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", dir.File("c.json")); },
         "read ./c.json: not a regular file"},
        {"FIFO", [&] { ASSERT_EQ(::mkfifo(dir.File("c.json").c_str(), 0600), 0); }, "read ./c.json: not a regular file"},
        {"directory", [&] { fs::create_directory(dir.File("c.json")); }, "read ./c.json: is a directory"},
        {"1 MB and a byte", [&] { dir.Write("c.json", full + " "); }, "read ./c.json: file too large"},
        {"1 MB", [&] { dir.Write("c.json", full); }, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.make();
        storage::JsonStorage<Pair> s("./c.json");
        // The load runs on a thread of its own, so that one blocked on the FIFO shows up as a
        // failure after 10 seconds instead of hanging the whole test run.
        auto pending = std::async(std::launch::async, [&] { return s.Load(); });
        if (pending.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << "the load is held up";
            // Opening the write end lets a reader blocked in open go on, and closing it gives that
            // reader end of file, so that pending.get() below can return. O_NONBLOCK keeps this
            // open from blocking in turn when no reader is there.
            int w = ::open(dir.File("c.json").c_str(), O_WRONLY | O_NONBLOCK);  // lets a FIFO reader go on
            if (w >= 0) ::close(w);
        }
        auto got = pending.get();
        if (c.error.empty()) {
            ASSERT_TRUE(got) << got.error().text;
            EXPECT_EQ(got->Token->size(), storage::kMaxFileBytes - 27);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().text, c.error);
        }
        for (auto& e : fs::directory_iterator(dir.Path())) fs::remove_all(e.path());
    }
}

// An empty file is no JSON value and fails, while an empty object is a valid record whose members
// stay unset. A number where a string belongs fails as well.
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
    // Root could create files in the directory despite its mode, so the save would succeed and the
    // test would prove nothing.
    if (::geteuid() == 0) GTEST_SKIP() << "root ignores directory permissions";
    storage::JsonStorage<Pair> s("./sub/c.json");
    // Mode 0500 on the directory forbids creating or renaming entries in it but leaves c.json
    // itself writable. The save can therefore fail only if it needs a new file beside the old one.
    dir.Write("sub/c.json", R"({"token":"old","username":null})");
    ::chmod(dir.File("sub").c_str(), 0500);
    // The mode is put back before the first assertion, since a failed ASSERT returns at once and
    // would leave a directory whose content can't be deleted.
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
    // By default SIGXFSZ ends the process when a write passes the limit. Ignored, it lets the
    // write fail with EFBIG, the "file too large" checked below.
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    // Only the soft limit is lowered, because an unprivileged process could not raise the hard one
    // again. The record is over 100000 bytes long, so the limit of 4096 is hit after a part has
    // been written.
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // Limit and handler hold for the whole process, so both are restored before any assertion can
    // leave the test.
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

// Eight threads save 20 times each through the same storage object, 160 saves in all. Each
// thread's token starts with its own letter and has 100001 characters; whichever save comes last,
// the file must parse and hold a token of that length.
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

// Saves killed part-way leave "<file>.<16 hex digits>.tmp" behind. The next
// save or load of that file removes them, and only them: a temporary file that
// a live save holds locked, or that was only just made, stays, as does every
// file of another name.
TEST_F(JsonStorageTest, SavesAndLoadsRemoveTheirOwnAbandonedTempFiles) {
    namespace fs = std::filesystem;
    const std::string dead = "c.json.0123456789abcdef.tmp";
    const std::string locked = "c.json.00000000deadbeef.tmp";
    const std::string fresh = "c.json.fedcba9876543210.tmp";
    // Each name misses the pattern in one way: capital digits, 15 digits instead of 16, a further
    // suffix, another file's name, a longer name in front, and a g that is no hex digit. All are
    // aged below, so that age can't be what spares them.
    const std::vector<std::string> others = {
        "c.json.0123456789ABCDEF.tmp", "c.json.0123456789abcde.tmp", "c.json.0123456789abcdef.tmp.bak",
        "d.json.0123456789abcdef.tmp", "xc.json.0123456789abcdef.tmp", "c.json.0123456789abcdeg.tmp",
    };
    // These two names fit the pattern, but one is a directory and the other a symbolic link, and
    // both must stay.
    const std::string dirLike = "c.json.1111111111111111.tmp";
    const std::string linkLike = "c.json.2222222222222222.tmp";
    // Sets the time of last change two minutes back, which is old enough to count as abandoned,
    // without the test having to wait.
    auto age = [&](const std::string& name) {
        fs::last_write_time(dir.File(name), fs::file_time_type::clock::now() - std::chrono::minutes(2));
    };
    for (const char* op : {"save", "load"}) {
        SCOPED_TRACE(op);
        for (const auto& n : others) dir.Write(n, "{}");
        for (const auto& n : {dead, locked, fresh}) dir.Write(n, R"({"token":"t","username":"u"})");
        fs::create_directory(dir.File(dirLike));
        // The target is one of the aged files, so a check that followed the link would find an old
        // regular file and take the link for abandoned.
        fs::create_symlink(dir.File("d.json.0123456789abcdef.tmp"), dir.File(linkLike));
        for (const auto& n : others) age(n);
        for (const auto& n : {dead, locked, dirLike}) age(n);
        // flock belongs to the open file, not to the process, so this lock also holds against
        // another open of the same file within this test. Closing holder releases it, which is why
        // that comes after the storage call.
        int holder = ::open(dir.File(locked).c_str(), O_RDONLY);  // a save still running
        ASSERT_EQ(::flock(holder, LOCK_EX), 0);

        storage::JsonStorage<Pair> s("./c.json");
        // In the load round there is no c.json, as the round before emptied the directory. The
        // load's result is ignored; the removal must happen all the same.
        if (std::string(op) == "save") {
            ASSERT_TRUE(s.Save(Pair{"a", "b"}));
        } else {
            (void)s.Load();
        }
        ::close(holder);

        EXPECT_FALSE(fs::exists(dir.File(dead)));
        // symlink_status looks at the link itself, so linkLike counts as present whatever its
        // target is.
        for (const auto& n : {locked, fresh, dirLike, linkLike}) EXPECT_TRUE(fs::exists(fs::symlink_status(dir.File(n)))) << n;
        for (const auto& n : others) EXPECT_TRUE(fs::exists(dir.File(n))) << n;
        for (auto& e : fs::directory_iterator(dir.Path())) fs::remove_all(e.path());
    }
}

// A restart soon after a save was killed finds a temporary file too new to
// be judged abandoned; a later load, once it is old enough, removes it.
TEST_F(JsonStorageTest, ATempFileTooNewAtTheFirstLoadGoesAtALaterOne) {
    namespace fs = std::filesystem;
    const std::string tmp = "c.json.0123456789abcdef.tmp";
    dir.Write("c.json", "{}");
    dir.Write(tmp, R"({"token":"t","username":"u"})");
    storage::JsonStorage<Pair> s("./c.json");
    // The first load sees the file just written and must leave it. The same storage object is used
    // again below, so its first look at the directory must not be its last.
    ASSERT_TRUE(s.Load());
    ASSERT_TRUE(fs::exists(dir.File(tmp)));
    fs::last_write_time(dir.File(tmp), fs::file_time_type::clock::now() - std::chrono::minutes(2));
    ASSERT_TRUE(s.Load());
    EXPECT_FALSE(fs::exists(dir.File(tmp)));
}

// A file edited by hand or written by another tool is read by the same rules
// as the peers' answers: lone surrogate escapes and deep unknown members.
TEST_F(JsonStorageTest, ReadsLoneSurrogatesAndDeepUnknownMembers) {
    std::string deep = std::string(3000, '[') + std::string(3000, ']');
    dir.Write("chatturbate.json", R"({"token":"t\ud83d","username":"u","extra":)" + deep + "}");
    storage::JsonStorage<Pair> s("./chatturbate.json");
    auto got = s.Load();
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(got->Token, "t\uFFFD");
    EXPECT_EQ(got->Username, "u");
}

}  // namespace
