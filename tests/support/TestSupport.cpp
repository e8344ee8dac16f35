/*
 * Gives tests a polling wait, a throwaway directory, a scoped change of working directory and a
 * capture of log or stdout lines. The capture's sink appends under a mutex and its queries work on
 * copies taken under the same mutex, so the waiting methods can poll while other threads write.
 * The scoped helpers undo their effect in their destructors.
 */
#include "support/TestSupport.h"

#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "core/Log.h"

namespace testsupport {

bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // One last check, so a condition that came true during the final sleep still counts and a zero
    // limit still tests once.
    return cond();
}

TempDir::TempDir() {
    std::random_device rd;
    for (;;) {
        auto p = std::filesystem::temp_directory_path() /
                 ("brimlet-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
        std::error_code ec;
        // The result is false when the directory already exists, so a name clash draws another
        // number instead of sharing it.
        if (std::filesystem::create_directory(p, ec)) {
            path_ = p;
            return;
        }
    }
}

TempDir::~TempDir() {
    std::error_code ec;
    // Without owner rights on the directory, remove_all could not empty it.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

void TempDir::Write(const std::string& name, const std::string& content) const {
    auto p = path_ / name;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << content;
}

std::string TempDir::Read(const std::string& name) const {
    std::ifstream f(path_ / name, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

ScopedCwd::ScopedCwd(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
}
ScopedCwd::~ScopedCwd() {
    std::error_code ec;
    // The error code form keeps the destructor from throwing when the old directory is gone.
    std::filesystem::current_path(old_, ec);
}

LogCapture::LogCapture(Stream s) : stream_(s) {
    auto sink = [this](std::string_view line) {
        std::lock_guard lk(mu_);
        lines_.emplace_back(line);
    };
    if (stream_ == Stream::Log) core::SetLogSink(sink);
    else core::SetStdoutSink(sink);
}

LogCapture::~LogCapture() {
    if (stream_ == Stream::Log) core::SetLogSink({});
    else core::SetStdoutSink({});
}

std::vector<std::string> LogCapture::Lines() const {
    std::lock_guard lk(mu_);
    return lines_;
}

std::vector<std::string> LogCapture::Messages() const {
    std::vector<std::string> out;
    for (auto l : Lines()) {
        if (!l.empty() && l.back() == '\n') l.pop_back();
        // The prefix is 10 characters of date, a space, 8 of time and a space, 20 in all; shorter
        // lines stay whole.
        if (stream_ == Stream::Log && l.size() >= 20) l = l.substr(20);
        out.push_back(l);
    }
    return out;
}

std::string LogCapture::All() const {
    std::string s;
    // Lines keep their line feeds, so Contains can match text that spans two lines.
    for (const auto& l : Lines()) s += l;
    return s;
}

bool LogCapture::Contains(const std::string& text) const { return All().find(text) != std::string::npos; }

bool LogCapture::WaitFor(const std::string& message, std::chrono::milliseconds limit) const {
    return WaitUntil(
        [&] {
            for (const auto& m : Messages())
                if (m == message) return true;
            return false;
        },
        limit);
}

bool LogCapture::WaitForPart(const std::string& part, std::chrono::milliseconds limit) const {
    return WaitUntil([&] { return Contains(part); }, limit);
}

}  // namespace testsupport
