// A program run as a child process for tests: its standard output and error
// are captured, it can be signalled and waited for with a limit, and its own
// children can be inspected. A child still running at destruction is killed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

struct ChildOptions {
    std::vector<std::string> argv;  // argv[0] is the program's path
    // Added to (or replacing in) the inherited environment, after `unsetEnv` is removed.
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::string> unsetEnv;
    std::filesystem::path cwd;  // empty: the current directory
};

class ChildProcess {
public:
    explicit ChildProcess(const ChildOptions& opts);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool Started() const { return pid_ > 0; }
    pid_t Pid() const { return pid_; }

    std::string Stdout() const;
    std::string Stderr() const;
    // Waits until the captured stream contains `part`.
    bool WaitForStdout(const std::string& part, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    bool WaitForStderr(const std::string& part, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

    void Signal(int sig) const;
    // The exit status, or 128 + the signal that ended it; nothing if it still
    // runs after `limit`. Both streams are complete once this returns a value.
    std::optional<int> WaitExit(std::chrono::milliseconds limit = std::chrono::seconds(10));

    // Children of the running child that are zombies (ended, never reaped).
    std::vector<pid_t> ZombieChildren() const;

private:
    void ReadInto(int fd, std::string& out);

    pid_t pid_ = -1;
    std::optional<int> status_;
    mutable std::mutex mu_;  // guards out_ and err_
    mutable std::condition_variable cv_;
    std::string out_;
    std::string err_;
    std::thread outReader_;
    std::thread errReader_;
};

// Children of process `parent` (Linux /proc), only the zombies when asked.
std::vector<pid_t> ChildrenOf(pid_t parent, bool zombiesOnly = false);

}  // namespace testsupport
