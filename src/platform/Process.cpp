// Child processes through posix_spawn (never a shell). Each child gets an
// empty signal mask and default signal actions, so a server that blocks or
// catches signals does not pass that on, and no descriptor of the server's
// but the standard streams. A detached thread per child waits
// for it, so no child remains as a zombie.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/SysError.h"
#include "platform/Command.h"
#include "platform/OpenUrl.h"

extern char** environ;

namespace platform {

namespace {

constexpr std::string_view kQuietTls = "GNUTLS_NO_IMPLICIT_INIT";
// Set once, before any thread starts; read by every spawn after.
bool addedQuietTls = false;

// The environment for a child: this process's own, less what
// SetOwnEnvironment added.
std::vector<char*> ChildEnvironment() {
    std::vector<char*> env;
    for (char** e = environ; *e; ++e) {
        std::string_view entry(*e);
        if (addedQuietTls && entry.size() > kQuietTls.size() && entry.substr(0, kQuietTls.size()) == kQuietTls &&
            entry[kQuietTls.size()] == '=') {
            continue;
        }
        env.push_back(*e);
    }
    env.push_back(nullptr);
    return env;
}

// Directories usually carry the execute bit too, so the regular-file test is what keeps them out.
// stat follows symbolic links, so a link to a program passes.
bool IsExecutableFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Resetting to -1 makes a second call on the same variable harmless, and lets callers pass a
// descriptor that was never opened.
void CloseFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

bool MakePipe(int fds[2]) {
    if (::pipe(fds) != 0) return false;
    // The copy that dup2 makes in the child doesn't inherit this flag, so the child keeps its
    // standard output while the original pipe ends close at exec.
    for (int i = 0; i < 2; ++i) ::fcntl(fds[i], F_SETFD, FD_CLOEXEC);
    return true;
}

// The status text of a finished child: "" for exit status 0.
std::string WaitStatusText(int st) {
    if (WIFEXITED(st)) {
        int code = WEXITSTATUS(st);
        return code == 0 ? std::string() : "exit status " + std::to_string(code);
    }
    if (WIFSIGNALED(st)) {
        // Lowercases the first letter to suit the middle of a sentence: on Linux, SIGKILL's
        // "Killed" becomes "signal: killed".
        std::string name = ::strsignal(WTERMSIG(st));
        if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
        return "signal: " + name;
    }
    return "exit status unknown";
}

int WaitChild(pid_t pid) {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0) {
        if (errno != EINTR) return 0;
    }
    return st;
}

// What the child's standard output becomes.
enum class Stdout { Pipe, ToStderr };

// Whoever receives this must reap pid and, when outFd isn't -1, close it.
struct Spawned {
    pid_t pid = -1;
    int outFd = -1;  // read end of the output pipe (Stdout::Pipe)
};

core::Result<Spawned> Spawn(std::string_view program, const std::vector<std::string>& args, Stdout out,
                            bool ownGroup) {
    auto path = LookPath(program);
    if (!path) return path.error();

    std::vector<std::string> argvText;
    argvText.reserve(args.size() + 1);
    argvText.emplace_back(program);
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argvText) argv.push_back(a.data());
    argv.push_back(nullptr);

    int pipeFds[2] = {-1, -1};
    if (out == Stdout::Pipe && !MakePipe(pipeFds)) return core::SysError("pipe", "", errno);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (out == Stdout::Pipe) posix_spawn_file_actions_adddup2(&fa, pipeFds[1], STDOUT_FILENO);
    else posix_spawn_file_actions_adddup2(&fa, STDERR_FILENO, STDOUT_FILENO);

    // Only the three standard streams reach the child. The server's own
    // descriptors (its listening socket, its connections, its files) must
    // not live on in a browser or OBS that outlives it: a listening socket
    // held that way keeps the port taken, and a connection held that way is
    // never closed for its peer.
#if defined(__APPLE__)
    posix_spawn_file_actions_addinherit_np(&fa, STDERR_FILENO);
#elif defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    posix_spawn_file_actions_addclosefrom_np(&fa, STDERR_FILENO + 1);
#endif

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE, SIGCHLD, SIGUSR1, SIGUSR2}) sigaddset(&defaults, s);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#if defined(__APPLE__)
    flags = static_cast<short>(flags | POSIX_SPAWN_CLOEXEC_DEFAULT);  // all but the streams set up above
#endif
    if (ownGroup) {
        flags = static_cast<short>(flags | POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
    }
    posix_spawnattr_setflags(&attr, flags);

    std::vector<char*> env = ChildEnvironment();
    pid_t pid = -1;
    int err = ::posix_spawn(&pid, path->c_str(), &fa, &attr, argv.data(), env.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    CloseFd(pipeFds[1]);
    if (err != 0) {
        CloseFd(pipeFds[0]);
        return core::SysError("fork/exec", *path, err);
    }
    return Spawned{pid, pipeFds[0]};
}

void ReapInBackground(pid_t pid) {
    std::thread([pid] { WaitChild(pid); }).detach();
}

}  // namespace

core::Result<std::string> LookPath(std::string_view name) {
    std::string n(name);
    auto notFound = [&] { return core::Error("exec: \"" + n + "\": executable file not found in $PATH"); };
    if (n.empty()) return notFound();
    if (n.find('/') != std::string::npos) {
        if (IsExecutableFile(n)) return n;
        struct stat st {};
        // If stat succeeds, the file exists but is a directory or not executable, which is
        // reported as permission denied.
        int err = ::stat(n.c_str(), &st) != 0 ? errno : EACCES;
        return core::Error("exec: \"" + n + "\": " + core::ErrnoText(err));
    }
    const char* env = std::getenv("PATH");
    std::string pathList = env ? env : "/usr/bin:/bin";
    std::size_t start = 0;
    // The <= lets an empty last entry count. For "/bin:" the first pass tries "/bin" and sets
    // start to 5, the length; the second finds an empty entry and tries ".".
    while (start <= pathList.size()) {
        std::size_t end = pathList.find(':', start);
        if (end == std::string::npos) end = pathList.size();
        std::string dir = pathList.substr(start, end - start);
        if (dir.empty()) dir = ".";
        std::string candidate = dir + "/" + n;
        if (IsExecutableFile(candidate)) return candidate;
        start = end + 1;
    }
    return notFound();
}

void SetOwnEnvironment() {
    const std::string name(kQuietTls);
    if (std::getenv(name.c_str())) return;
    addedQuietTls = ::setenv(name.c_str(), "1", 0) == 0;
}

std::string DefaultOpenCommand() {
#ifdef __APPLE__
    return "open";
#else
    return "xdg-open";
#endif
}

core::Status OpenUrl(std::string_view command, std::string_view url) {
    // The URL is one argv element, so characters such as & or spaces in it need no quoting.
    auto child = Spawn(command, {std::string(url)}, Stdout::ToStderr, true);
    if (!child) return child.error();
    ReapInBackground(child->pid);
    return core::Ok();
}

core::Status StartDetached(std::string_view program, const std::vector<std::string>& args) {
    auto child = Spawn(program, args, Stdout::ToStderr, true);
    if (!child) return child.error();
    ReapInBackground(child->pid);
    return core::Ok();
}

// Reads the output until end of file, then waits for the exit status, both against a single
// deadline. Output is returned only on success; a failure or timeout discards what was read.
core::Result<std::string> RunCommand(std::string_view program, const std::vector<std::string>& args,
                                     std::chrono::milliseconds limit) {
    using Clock = std::chrono::steady_clock;
    // Taken before the spawn, so the time to start the program counts towards the limit.
    const auto deadline = Clock::now() + limit;
    auto child = Spawn(program, args, Stdout::Pipe, true);
    if (!child) return child.error();
    const pid_t pid = child->pid;
    int fd = child->outFd;

    // The waiter reaps the child whatever happens below.
    auto done = std::make_shared<std::promise<int>>();
    // The thread shares ownership of the promise because set_value may still be finishing there
    // when this function returns.
    std::future<int> status = done->get_future();
    std::thread([pid, done] { done->set_value(WaitChild(pid)); }).detach();

    std::string output;
    bool timedOut = false;
    char buf[4096];
    while (fd >= 0) {
        // Rounds down to whole milliseconds: with 0.4 ms left this is 0 and counts as timed out,
        // so poll never gets 0 or a negative timeout, which would mean waiting forever.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            timedOut = true;
            break;
        }
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r == 0) continue;  // the deadline check above ends the loop
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // Zero is end of file: no process holds the write end any more. That includes processes
        // the child started, so a lingering one can keep this loop going until the deadline.
        if (n <= 0) break;
        output.append(buf, static_cast<std::size_t>(n));
    }
    CloseFd(fd);
    // End of file doesn't prove the child has exited, as it may close its output and run on. It
    // gets only what is left of the limit.
    if (!timedOut && status.wait_until(deadline) != std::future_status::ready) timedOut = true;
    // The negative pid signals the whole group, so helpers the program started are killed too
    // unless they left it. The wait then holds the return until the child has been reaped.
    if (timedOut) {
        ::kill(-pid, SIGKILL);
        status.wait();
        return core::Error(std::string(program) + ": timed out after " + std::to_string(limit.count()) + " ms");
    }
    std::string failure = WaitStatusText(status.get());
    if (!failure.empty()) return core::Error(failure);
    return output;
}

}  // namespace platform
