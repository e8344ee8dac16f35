#include "core/Log.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace core {

namespace {

std::mutex& LogMutex() {
    static std::mutex m;
    return m;
}
LogSink& Sink() {
    static LogSink s;
    return s;
}
std::mutex& OutMutex() {
    static std::mutex m;
    return m;
}
LogSink& OutSink() {
    static LogSink s;
    return s;
}

void WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

std::string LogPrefix() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

void LogLine(std::string_view message) {
    std::string line = LogPrefix();
    line.append(message);
    if (line.empty() || line.back() != '\n') line.push_back('\n');
    std::lock_guard lk(LogMutex());
    if (Sink()) Sink()(line);
    else WriteAll(STDERR_FILENO, line);
}

LogSink SetLogSink(LogSink sink) {
    std::lock_guard lk(LogMutex());
    LogSink old = std::move(Sink());
    Sink() = std::move(sink);
    return old;
}

void StdoutLine(std::string_view text) {
    std::string line(text);
    line.push_back('\n');
    std::lock_guard lk(OutMutex());
    if (OutSink()) OutSink()(line);
    else WriteAll(STDOUT_FILENO, line);
}

void StdoutLines(std::string_view text) {
    std::lock_guard lk(OutMutex());
    if (!OutSink()) return WriteAll(STDOUT_FILENO, text);
    while (!text.empty()) {
        std::size_t nl = text.find('\n');
        std::size_t n = nl == std::string_view::npos ? text.size() : nl + 1;
        OutSink()(text.substr(0, n));
        text.remove_prefix(n);
    }
}

LogSink SetStdoutSink(LogSink sink) {
    std::lock_guard lk(OutMutex());
    LogSink old = std::move(OutSink());
    OutSink() = std::move(sink);
    return old;
}

}  // namespace core
