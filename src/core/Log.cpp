#include "core/Log.h"

#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace core {

namespace {

// A static inside a function is built on first use, so logging also works during static
// initialisation.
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

// Where the calling thread holds its lines back, or null (a plain pointer: a
// thread_local with a destructor would take the loader's lock when a
// thread first uses it).
thread_local HeldLines* tlHeld = nullptr;

void WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            // An interrupted write is tried again; another error drops the rest of the data.
            if (errno == EINTR) continue;
            return;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Writes finished lines; a replaced sink receives them one line at a time.
void WriteLines(std::string_view lines) {
    std::lock_guard lk(LogMutex());
    if (!Sink()) return WriteAll(STDERR_FILENO, lines);
    while (!lines.empty()) {
        std::size_t n = lines.find('\n') + 1;  // every line ends with one
        Sink()(lines.substr(0, n));
        lines.remove_prefix(n);
    }
}

}  // namespace

void AppendPrintable(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    auto escape = [&](unsigned char b) {
        out.push_back('%');
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0xF]);
    };
    // The bytes that may need escaping: controls, DEL and the lead byte of
    // the two separators. Text without any is appended whole.
    static constexpr auto kSuspect = [] {
        std::array<bool, 256> t{};
        for (int b = 0; b < 0x20; ++b) t[static_cast<std::size_t>(b)] = true;
        t[0x7F] = t[0xE2] = true;
        return t;
    }();
    std::size_t start = 0;
    while (start < s.size() && !kSuspect[static_cast<unsigned char>(s[start])]) ++start;
    if (start == s.size()) {
        out.append(s);
        return;
    }
    std::size_t from = 0;
    for (std::size_t i = start; i < s.size(); ++i) {
        auto b = static_cast<unsigned char>(s[i]);
        // U+2028 and U+2029 are E2 80 A8 and E2 80 A9 in UTF-8.
        bool separator = b == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                         (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9);
        if (b >= 0x20 && b != 0x7F && !separator) continue;
        out.append(s, from, i - from);
        if (separator) {
            for (std::size_t k = 0; k < 3; ++k) escape(static_cast<unsigned char>(s[i + k]));
            i += 2;
        } else {
            escape(b);
        }
        from = i + 1;
    }
    out.append(s, from, std::string_view::npos);
}

namespace {

// The prefix of a line logged at `t`.
std::string PrefixAt(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

void AppendLine(std::string& out, std::time_t at, std::string_view message) {
    out += PrefixAt(at);
    AppendPrintable(out, message);
    out.push_back('\n');
}

}  // namespace

std::string LogPrefix() { return PrefixAt(std::time(nullptr)); }

void LogLine(std::string_view message) {
    if (tlHeld) {
        tlHeld->lines_.push_back({std::time(nullptr), std::string(message)});
        return;
    }
    std::string line;
    AppendLine(line, std::time(nullptr), message);
    WriteLines(line);
}

HeldLines::HeldLines() {
    if (tlHeld) return;
    outermost_ = true;
    tlHeld = this;
}

HeldLines::~HeldLines() {
    if (!outermost_) return;
    tlHeld = nullptr;
    if (lines_.empty()) return;
    std::string out;
    for (const Line& l : lines_) AppendLine(out, l.at, l.message);
    WriteLines(out);
}

LogSink SetLogSink(LogSink sink) {
    std::lock_guard lk(LogMutex());
    LogSink old = std::move(Sink());
    Sink() = std::move(sink);
    // The caller can put the old sink back later; an empty sink leads to stderr again.
    return old;
}

void StdoutLine(std::string_view text) {
    std::string line;
    AppendPrintable(line, text);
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
        // Each piece keeps its newline: a\nb arrives as a\n and then b.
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
