// Small helpers shared by the test suites: waiting without sleeping blindly,
// temporary directories, and capture of the process log and standard output.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace testsupport {

// Polls `cond` every millisecond until it holds or `limit` passes.
bool WaitUntil(const std::function<bool()>& cond,
               std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

// A fresh directory under the system temp dir, removed with its contents.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& Path() const { return path_; }
    std::string File(const std::string& name) const { return (path_ / name).string(); }
    void Write(const std::string& name, const std::string& content) const;
    std::string Read(const std::string& name) const;

private:
    std::filesystem::path path_;
};

// Changes the working directory for its lifetime.
class ScopedCwd {
public:
    explicit ScopedCwd(const std::filesystem::path& dir);
    ~ScopedCwd();

private:
    std::filesystem::path old_;
};

// Captures process-log lines (or standard-output lines) while alive.
class LogCapture {
public:
    enum class Stream { Log, Stdout };
    explicit LogCapture(Stream s = Stream::Log);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Whole lines as written, prefix and line feed included.
    std::vector<std::string> Lines() const;
    // Lines without the "YYYY/MM/DD HH:MM:SS " prefix (log) and without the line feed.
    std::vector<std::string> Messages() const;
    std::string All() const;
    bool Contains(const std::string& text) const;
    // Waits until some message equals `message`.
    bool WaitFor(const std::string& message,
                 std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) const;
    // Waits until some message contains `part`.
    bool WaitForPart(const std::string& part,
                     std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) const;

private:
    Stream stream_;
    mutable std::mutex mu_;
    std::vector<std::string> lines_;
};

}  // namespace testsupport
