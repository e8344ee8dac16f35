/*
 * Runs a program with its output on two pipes and drains them on two threads into strings guarded
 * by mu_, so the child doesn't stall on a full pipe while the test does other work. The
 * constructor prepares environment, arguments and descriptors and spawns; WaitExit reaps the
 * child, keeps its status and joins the readers, and the destructor takes the same way after a
 * kill. The functions at the end read /proc to find processes by their parent.
 */
#include "support/ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <sstream>

#include "support/TestSupport.h"

extern char** environ;

namespace testsupport {

ChildProcess::ChildProcess(const ChildOptions& opts) {
    // The map gives each name one value: the inherited one, removed by unsetEnv, then set by
    // opts.env. A name in both lists therefore ends up set.
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& k : opts.unsetEnv) env.erase(k);
    for (const auto& [k, v] : opts.env) env[k] = v;
    std::vector<std::string> envText;
    for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
    // The pointers are taken only once envText is complete, because its growth moves the strings
    // and would leave earlier pointers dangling.
    std::vector<char*> envp;
    for (auto& s : envText) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argvText = opts.argv;
    std::vector<char*> argv;
    for (auto& s : argvText) argv.push_back(s.data());
    argv.push_back(nullptr);

    int outPipe[2], errPipe[2];
    if (::pipe(outPipe) != 0) return;
    if (::pipe(errPipe) != 0) {
        ::close(outPipe[0]);
        ::close(outPipe[1]);
        return;
    }
    // Without this the child would keep the original pipe ends besides its own stdout and stderr.
    // The descriptors made by dup2 don't inherit the flag and stay open in the program.
    for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, outPipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&fa, errPipe[1], STDERR_FILENO);
    std::string cwd = opts.cwd.string();
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The child would otherwise inherit the signals blocked in the calling thread and might not
    // react to Signal.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    // The parent's write ends are closed next, whether or not the spawn worked; while one is open,
    // a reader never sees end of file.
    posix_spawn_file_actions_destroy(&fa);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    // On failure pid_ stays -1 and no reader is started, so Started() is false and WaitExit
    // returns nothing.
    if (rc != 0) {
        ::close(outPipe[0]);
        ::close(errPipe[0]);
        return;
    }
    pid_ = pid;
    // Each reader owns its read end and closes it when its loop is done.
    outReader_ = std::thread([this, fd = outPipe[0]] { ReadInto(fd, out_); });
    errReader_ = std::thread([this, fd = errPipe[0]] { ReadInto(fd, err_); });
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        WaitExit(std::chrono::seconds(10));
    }
    if (outReader_.joinable()) outReader_.join();
    if (errReader_.joinable()) errReader_.join();
}

void ChildProcess::ReadInto(int fd, std::string& out) {
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        {
            // The lock covers the append but not the blocking read, so Stdout and the waits can
            // look at the text while the child is silent.
            std::lock_guard lk(mu_);
            out.append(buf, static_cast<std::size_t>(n));
        }
        cv_.notify_all();
    }
    ::close(fd);
}

std::string ChildProcess::Stdout() const {
    std::lock_guard lk(mu_);
    return out_;
}
std::string ChildProcess::Stderr() const {
    std::lock_guard lk(mu_);
    return err_;
}

bool ChildProcess::WaitForStdout(const std::string& part, std::chrono::milliseconds limit) const {
    std::unique_lock lk(mu_);
    // The whole text so far is searched each time, so a part that arrived before the call, or
    // split over two reads, is found.
    return cv_.wait_for(lk, limit, [&] { return out_.find(part) != std::string::npos; });
}
bool ChildProcess::WaitForStderr(const std::string& part, std::chrono::milliseconds limit) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return err_.find(part) != std::string::npos; });
}

void ChildProcess::Signal(int sig) const {
    // Once the child has been reaped its id may belong to another process, so nothing is sent
    // after status_ is set.
    if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

std::optional<int> ChildProcess::WaitExit(std::chrono::milliseconds limit) {
    if (status_) return status_;
    if (pid_ <= 0) return std::nullopt;
    int st = 0;
    bool done = WaitUntil(
        [&] {
            pid_t r = ::waitpid(pid_, &st, WNOHANG);
            return r == pid_ || (r < 0 && errno != EINTR);
        },
        limit);
    if (!done) return std::nullopt;
    // A child that exits with 3 gives 3; one ended by SIGKILL, signal 9, gives 137.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    // The readers run on until end of file, so joining them here is what makes both strings
    // complete. That also waits for a grandchild that still holds the pipes.
    if (outReader_.joinable()) outReader_.join();
    if (errReader_.joinable()) errReader_.join();
    return status_;
}

namespace {

struct ProcStat {
    char state = '?';
    pid_t ppid = 0;
};

std::optional<ProcStat> ReadStat(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(f, line)) return std::nullopt;
    // "pid (comm) state ppid ..."; comm may hold blanks and parentheses.
    auto close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    // Reading starts after the last parenthesis: "42 (a) b) Z 7" leaves " Z 7", which gives state
    // Z and parent 7.
    std::istringstream rest(line.substr(close + 1));
    ProcStat s;
    rest >> s.state >> s.ppid;
    return s;
}

}  // namespace

std::vector<pid_t> ChildrenOf(pid_t parent, bool zombiesOnly) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        pid_t pid = static_cast<pid_t>(std::stol(name));
        auto st = ReadStat(pid);
        // A process can end between the listing and the read; it then has no stat to read and is
        // passed over.
        if (!st || st->ppid != parent) continue;
        if (zombiesOnly && st->state != 'Z') continue;
        out.push_back(pid);
    }
    return out;
}

std::vector<pid_t> ChildProcess::ZombieChildren() const { return ChildrenOf(pid_, true); }

}  // namespace testsupport
