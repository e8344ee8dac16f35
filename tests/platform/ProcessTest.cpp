/*
 * Runs real programs through the platform's command functions and checks the returned output, the
 * exact error text, and what a child inherits or leaves behind. For blocking calls the tests
 * inspect the returned result; for detached starts the child writes to a file in a temporary
 * directory, which the test polls. Some tests change signal or environment state of the whole test
 * process around the call, so the order of setup, call and restore matters.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/Command.h"
#include "platform/OpenUrl.h"
#include "support/ChildProcess.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using testsupport::TempDir;
using testsupport::WaitUntil;

// A shell script that appends each of its arguments on a line of `out`.
std::string RecorderScript(const TempDir& dir, const std::string& out) {
    std::string path = dir.File("record.sh");
    // Quoting "$@" keeps an argument with spaces on one line, so a split argument would show up as
    // extra lines. The output path sits in single quotes and must not contain one itself.
    dir.Write("record.sh", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + out + "'; done\n");
    ::chmod(path.c_str(), 0755);
    return path;
}

TEST(LookPath, FindsProgramsOnPathAndNamesMissingOnes) {
    auto sh = platform::LookPath("sh");
    ASSERT_TRUE(sh) << sh.error().text;
    EXPECT_EQ(std::filesystem::path(*sh).filename(), "sh");
    EXPECT_TRUE(std::filesystem::path(*sh).has_parent_path());

    auto missing = platform::LookPath("brimlet-no-such-program");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text, "exec: \"brimlet-no-such-program\": executable file not found in $PATH");

    TempDir dir;
    dir.Write("plain.txt", "not a program");
    // A file that exists but lacks execute permission gets a different error from a name that is
    // not found.
    auto notExecutable = platform::LookPath(dir.File("plain.txt"));
    ASSERT_FALSE(notExecutable);
    EXPECT_EQ(notExecutable.error().text, "exec: \"" + dir.File("plain.txt") + "\": permission denied");
}

TEST(RunCommand, CapturesOutputOrReportsHowTheProgramEnded) {
    struct Case {
        const char* name;
        std::string program;
        std::vector<std::string> args;
        bool ok;
        std::string want;  // output, or the error text
    };
    // printf reuses its format for each further argument, so "%s|" with three arguments gives
    // three fields; a shell would have split or expanded them. cat ends only when its input does.
    // On failure the error text replaces the output: "partial" is not reported.
    const Case cases[] = {
        {"arguments reach the program verbatim, no shell", "printf", {"%s|", "a b", "$HOME;x", "*"}, true,
         "a b|$HOME;x|*|"},
        {"standard input is empty", "cat", {}, true, ""},
        {"non-zero exit", "sh", {"-c", "echo partial; exit 3"}, false, "exit status 3"},
        {"ended by a signal", "sh", {"-c", "kill -KILL $$"}, false, "signal: killed"},
        {"missing program", "brimlet-no-such-program", {}, false,
         "exec: \"brimlet-no-such-program\": executable file not found in $PATH"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = platform::RunCommand(c.program, c.args, 5s);
        ASSERT_EQ(r.has_value(), c.ok) << (r ? *r : r.error().text);
        EXPECT_EQ(r ? *r : r.error().text, c.want);
    }
}

TEST(RunCommand, KillsAProgramThatOutlivesItsLimit) {
    // The second script closes its standard output, so the end of output comes long before the
    // exit and the limit must cover both. In the third, a background sleep also holds the output
    // open, so killing the shell alone would not be enough.
    for (const auto& script : {"sleep 30", "exec >&-; sleep 30", "sleep 30 & wait"}) {
        SCOPED_TRACE(script);
        auto start = std::chrono::steady_clock::now();
        auto r = platform::RunCommand("sh", {"-c", script}, 200ms);
        auto took = std::chrono::steady_clock::now() - start;
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text, "sh: timed out after 200 ms");
        // Far below the 30 seconds of sleep, yet roomy for a slow machine.
        EXPECT_LT(took, 5s);
    }
    EXPECT_TRUE(WaitUntil([] { return testsupport::ChildrenOf(::getpid(), true).empty(); }));
}

#ifdef __linux__
TEST(RunCommand, ChildStartsWithNoSignalBlockedOrIgnored) {
    // The server blocks or ignores some signals in its own threads; children must not inherit that.
    sigset_t set, old;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    // A blocked mask and ignored signals both survive exec, unlike handlers, so a child would keep
    // them unless they are reset.
    pthread_sigmask(SIG_BLOCK, &set, &old);
    auto oldPipe = ::signal(SIGPIPE, SIG_IGN);
    auto r = platform::RunCommand("grep", {"-E", "^Sig(Blk|Ign)", "/proc/self/status"}, 5s);
    ::signal(SIGPIPE, oldPipe);
    // Restored before the assertions, because a failing ASSERT returns from the test at once.
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ASSERT_TRUE(r) << r.error().text;
    unsigned long long blocked = 0, ignored = 0;
    // A space in the format also matches the tabs and the newline between the two status lines.
    ASSERT_EQ(std::sscanf(r->c_str(), "SigBlk: %llx SigIgn: %llx", &blocked, &ignored), 2) << *r;
    EXPECT_EQ(blocked, 0u);
    // Signal n is bit n - 1 of the mask: SIGINT, 2, is 0x2 and SIGPIPE, 13, is 0x1000.
    for (int sig : {SIGPIPE, SIGTERM, SIGINT}) EXPECT_EQ(ignored & (1ull << (sig - 1)), 0u) << sig;
}
#endif

#ifdef __linux__
// A program the server starts (the browser, OBS) may outlive it; it must not
// hold any of the server's descriptors, which are not all close-on-exec (the
// sockets of its connections are not).
TEST(RunCommand, ChildGetsOnlyTheStandardStreams) {
    TempDir dir;
    dir.Write("inherited-marker", "");
    const int fd = ::open(dir.File("inherited-marker").c_str(), O_RDONLY);  // no O_CLOEXEC
    ASSERT_GE(fd, 0);
    // $$ is the shell's pid, so the listing shows the descriptors the shell holds, not those of
    // ls.
    auto r = platform::RunCommand("sh", {"-c", "ls -l /proc/$$/fd"}, 5s);
    ::close(fd);
    ASSERT_TRUE(r) << r.error().text;
    // Without this check an empty listing would pass the next one.
    EXPECT_NE(r->find("/dev/null"), std::string::npos) << *r;  // its standard input is listed
    EXPECT_EQ(r->find("inherited-marker"), std::string::npos) << *r;
}
#endif

// What the server sets in its own environment for the libraries it loads
// stays its own: a child gets the environment the server was started with.
TEST(RunCommand, ChildDoesNotInheritWhatTheServerSetForItself) {
    ::unsetenv("GNUTLS_NO_IMPLICIT_INIT");
    ::setenv("BRIMLET_TEST_MARK", "kept", 1);
    platform::SetOwnEnvironment();
    // The variable was unset beforehand, so this value can only come from the call above.
    EXPECT_STREQ(std::getenv("GNUTLS_NO_IMPLICIT_INIT"), "1");
    auto r = platform::RunCommand("env", {}, 5s);
    ::unsetenv("BRIMLET_TEST_MARK");
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_NE(r->find("BRIMLET_TEST_MARK=kept\n"), std::string::npos) << *r;
    EXPECT_EQ(r->find("GNUTLS_NO_IMPLICIT_INIT"), std::string::npos) << *r;
}

TEST(OpenUrl, PassesTheUrlAsOneArgumentAndLeavesNoZombie) {
    TempDir dir;
    const std::string out = dir.File("opened.txt");
    const std::string script = RecorderScript(dir, out);
    // A shell would split this at the space, cut it at & and ; and run id.
    const std::string url = "http://localhost:18080/client?a=1&b=two words;$(id)";
    ASSERT_TRUE(platform::OpenUrl(script, url));
    ASSERT_TRUE(WaitUntil([&] { return dir.Read("opened.txt") == url + "\n"; })) << dir.Read("opened.txt");
    // An exited child stays a zombie until its parent waits for it; the test never does, so the
    // list can only empty if the platform code reaps it.
    EXPECT_TRUE(WaitUntil([] { return testsupport::ChildrenOf(::getpid()).empty(); }))
        << "children left: " << testsupport::ChildrenOf(::getpid()).size();
}

TEST(OpenUrl, FailsWhenTheCommandCannotBeStarted) {
    auto st = platform::OpenUrl("brimlet-no-such-opener", "http://localhost:1/client");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text, "exec: \"brimlet-no-such-opener\": executable file not found in $PATH");
}

TEST(StartDetached, RunsInItsOwnProcessGroupAndIsReaped) {
    TempDir dir;
    const std::string out = dir.File("group.txt");
    // Prints its pid and its process group.
    ASSERT_TRUE(platform::StartDetached("sh", {"-c", "echo $$ $(cut -d' ' -f5 /proc/$$/stat) > '" + out + "'"}));
    std::string text;
    // The shell creates the file before echo writes to it, so the final newline marks a complete
    // line.
    ASSERT_TRUE(WaitUntil([&] {
        text = dir.Read("group.txt");
        return !text.empty() && text.back() == '\n';
    }));
    std::istringstream in(text);
    long pid = 0, group = 0;
    in >> pid >> group;
    // A group's leader has a pid equal to the group's id, which is the fifth field of the stat
    // line.
    EXPECT_EQ(pid, group);
    EXPECT_NE(group, static_cast<long>(::getpgrp()));
    EXPECT_TRUE(WaitUntil([] { return testsupport::ChildrenOf(::getpid()).empty(); }));
}

}  // namespace
