// The request logger: one line per request on standard output.
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>

#include "core/Log.h"
#include "httpfw/AppImpl.h"
#include "httpfw/Middleware.h"

namespace httpfw {

namespace {

constexpr const char* kReset = "\x1b[0m";
constexpr const char* kRed = "\x1b[91m";
constexpr const char* kGreen = "\x1b[92m";
constexpr const char* kYellow = "\x1b[93m";
constexpr const char* kBlue = "\x1b[94m";
constexpr const char* kMagenta = "\x1b[95m";
constexpr const char* kCyan = "\x1b[96m";
constexpr const char* kWhite = "\x1b[97m";

// "HH:MM:SS" of the local time, at most 500 ms old. It is refreshed by the
// request that finds it stale, so an idle server does no work at all.
class Clock {
public:
    // Writes the stamp for the moment `now` (of the steady clock) to `out`.
    void WriteAt(char (&out)[8], std::chrono::steady_clock::time_point now) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
        if (ms - refreshed_.load(std::memory_order_acquire) >= 500) Refresh(ms);
        std::uint64_t packed = text_.load(std::memory_order_acquire);
        std::memcpy(out, &packed, 8);
    }

private:
    void Refresh(long long ms) {
        std::time_t t = std::time(nullptr);
        std::tm tm{};
        localtime_r(&t, &tm);
        char buf[16];
        std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", tm.tm_hour % 100, tm.tm_min % 100, tm.tm_sec % 100);
        std::uint64_t packed = 0;
        std::memcpy(&packed, buf, 8);
        text_.store(packed, std::memory_order_release);
        refreshed_.store(ms, std::memory_order_release);
    }
    std::atomic<long long> refreshed_{-1000000};
    std::atomic<std::uint64_t> text_{0};
};

Clock& SharedClock() {
    static Clock c;
    return c;
}

// Lines from many threads go out whole and in order, with at most one write
// in flight: a thread that finds a write running leaves its line to that
// writer, which goes on until nothing is left, so no line waits for later
// traffic and busy periods cost one write per batch instead of per line.
class LineWriter {
public:
    // `lines`: whole lines, each ending in a line break.
    void Write(std::string_view lines) {
        std::unique_lock lk(mu_);
        pending_.append(lines);
        if (writing_) return;
        writing_ = true;
        while (!pending_.empty()) {
            batch_.swap(pending_);
            lk.unlock();
            core::StdoutLines(batch_);
            batch_.clear();
            lk.lock();
        }
        writing_ = false;
        if (batch_.capacity() > 64 * 1024) std::string().swap(batch_);
        if (pending_.capacity() > 64 * 1024) std::string().swap(pending_);
    }

private:
    std::mutex mu_;
    std::string pending_;
    std::string batch_;  // used by the one writer only
    bool writing_ = false;
};

LineWriter& SharedWriter() {
    static LineWriter w;
    return w;
}

// On an I/O thread, lines wait until the requests that are ready now have
// been handled and then go out together (their answers follow them).
void FlushThreadLines() {
    IoThread* t = CurrentIoThread();
    if (!t) return;
    t->logFlushPending = false;
    std::string& lines = t->logLines;
    if (lines.empty()) return;
    SharedWriter().Write(lines);
    lines.clear();
    if (lines.capacity() > 64 * 1024) std::string().swap(lines);
}

// Has `format(out)` append one line and writes it: on an I/O thread into
// the thread's pending lines (no copy), elsewhere at once.
template <class Format>
void WriteLine(Format&& format) {
    IoThread* t = CurrentIoThread();
    if (t && (t->logFlushPending || DeferOnIoThread(&FlushThreadLines))) {
        t->logFlushPending = true;
        format(t->logLines);
        t->logLines.push_back('\n');
        return;
    }
    std::string line;
    line.reserve(128);
    format(line);
    line.push_back('\n');
    SharedWriter().Write(line);
}

bool ColorsFromEnvironment() {
    if (!::isatty(STDOUT_FILENO)) return false;
    const char* term = std::getenv("TERM");
    if (term && std::string_view(term) == "dumb") return false;
    const char* noColor = std::getenv("NO_COLOR");
    if (noColor && std::string_view(noColor) == "1") return false;
    return true;
}

const char* StatusColor(int s) {
    if (s >= 200 && s < 300) return kGreen;
    if (s >= 300 && s < 400) return kBlue;
    if (s >= 400 && s < 500) return kYellow;
    return kRed;
}

const char* MethodColor(std::string_view m) {
    if (m == "GET") return kCyan;
    if (m == "POST") return kGreen;
    if (m == "PUT") return kYellow;
    if (m == "DELETE") return kRed;
    if (m == "PATCH") return kWhite;
    if (m == "HEAD") return kMagenta;
    if (m == "OPTIONS") return kBlue;
    return nullptr;
}

void AppendNumber(std::string& out, std::uint64_t v) {
    char buf[24];
    auto [end, _] = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, end);
}

// Appends v / 10^digits: the integer part and up to `digits` fraction
// digits, trailing zeros dropped.
void AppendFraction(std::string& out, std::uint64_t v, int digits) {
    std::uint64_t scale = 1;
    for (int i = 0; i < digits; ++i) scale *= 10;
    AppendNumber(out, v / scale);
    std::uint64_t frac = v % scale;
    if (frac == 0) return;
    char f[24];
    for (int i = digits - 1; i >= 0; --i) {
        f[i] = static_cast<char>('0' + frac % 10);
        frac /= 10;
    }
    int n = digits;
    while (f[n - 1] == '0') --n;
    out.push_back('.');
    out.append(f, static_cast<std::size_t>(n));
}

// Appends the duration as Go writes one: "850ns", "1.5µs", "1.234567ms", "1h0m5s".
void AppendDurationText(std::string& out, std::chrono::nanoseconds d) {
    long long ns = d.count();
    if (ns == 0) {
        out += "0s";
        return;
    }
    bool neg = ns < 0;
    std::uint64_t u = neg ? static_cast<std::uint64_t>(-(ns + 1)) + 1 : static_cast<std::uint64_t>(ns);
    if (neg) out.push_back('-');
    if (u < 1000ULL) {
        AppendNumber(out, u);
        out += "ns";
    } else if (u < 1000000ULL) {
        AppendFraction(out, u, 3);
        out += "\xC2\xB5s";
    } else if (u < 1000000000ULL) {
        AppendFraction(out, u, 6);
        out += "ms";
    } else {
        std::uint64_t secs = u / 1000000000ULL;
        std::uint64_t mins = secs / 60;
        std::uint64_t hours = mins / 60;
        if (hours > 0) {
            AppendNumber(out, hours);
            out.push_back('h');
        }
        if (mins > 0) {
            AppendNumber(out, mins % 60);
            out.push_back('m');
        }
        AppendFraction(out, (secs % 60) * 1000000000ULL + u % 1000000000ULL, 9);
        out.push_back('s');
    }
}

}  // namespace

std::string DurationText(std::chrono::nanoseconds d) {
    std::string out;
    AppendDurationText(out, d);
    return out;
}

Handler RequestLogger(LoggerOptions opt) {
    bool colors = opt.colors ? *opt.colors : ColorsFromEnvironment();
    return [colors](Ctx& c) -> core::Status {
        auto start = std::chrono::steady_clock::now();
        core::Status st = NextGuarded(c);
        auto end = std::chrono::steady_clock::now();
        std::string_view errText = "-";
        if (!st) {
            errText = st.error().text;
            try {
                c.Application().Options().errorHandler(c, st.error());
            } catch (...) {
                c.Res().status = 500;
            }
        }
        int status = c.Res().status ? c.Res().status : 200;
        std::string lat;  // short enough to need no heap memory
        AppendDurationText(lat, std::chrono::duration_cast<std::chrono::nanoseconds>(end - start));
        // Right-aligned in 13 characters, counted as characters (µ is one).
        std::size_t width = lat.size() - (lat.find("\xC2\xB5") != std::string::npos ? 1 : 0);
        WriteLine([&](std::string& line) {
            using namespace std::string_view_literals;
            const std::string_view ip = c.Req().remoteIp;
            const std::string_view method = c.Method();
            const char* mc = colors ? MethodColor(method) : nullptr;
            const std::string_view methodColor = mc ? std::string_view(mc) : ""sv;
            const std::string_view methodReset = mc ? std::string_view(kReset) : ""sv;
            const std::string_view reset = colors ? std::string_view(kReset) : ""sv;
            char num[16];
            auto [numEnd, _] = std::to_chars(num, num + sizeof num, status);
            const std::string_view s(num, static_cast<std::size_t>(numEnd - num));
            const std::string_view statusColor = colors ? std::string_view(StatusColor(status)) : ""sv;
            const std::size_t statusPad = colors && s.size() < 3 ? 3 - s.size() : 0;
            const std::size_t latPad = width < 13 ? 13 - width : 0;
            // Everything up to the path: its size first, then its bytes in place.
            const std::size_t size = 8 + 3 + statusColor.size() + statusPad + s.size() + reset.size() + 3 + latPad +
                                     lat.size() + 3 + ip.size() + 3 + methodColor.size() + method.size() +
                                     methodReset.size() + 3;
            const std::size_t from = line.size();
            line.resize(from + size);
            InPlace head(line.data() + from);
            char stamp[8];
            SharedClock().WriteAt(stamp, end);
            head.Put(std::string_view(stamp, 8));
            head.Put(" | "sv);
            head.Put(statusColor);
            head.Pad(statusPad);
            head.Put(s);
            head.Put(reset);
            head.Put(" | "sv);
            head.Pad(latPad);
            head.Put(lat);
            head.Put(" | "sv);
            head.Put(ip);
            head.Put(" | "sv);
            head.Put(methodColor);
            head.Put(method);
            head.Put(methodReset);
            head.Put(" | "sv);
            core::AppendPrintable(line, c.Path());
            line.append(" | "sv);
            if (colors) line += kRed;
            core::AppendPrintable(line, errText);
            line.append(reset);
        });
        return core::Ok();
    };
}

}  // namespace httpfw
