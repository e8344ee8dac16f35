// The process log: one whole line per message on standard error, prefixed with
// the local date and time ("2026/12/20 22:35:03 "). Lines from many threads
// never interleave. Tests may replace the sink to capture lines.
//
// Messages carry outside text (tip messages, user names, the peers' error
// texts), so control bytes in a message are written as %XX (see
// AppendPrintable): no message can start a line of its own or reach a
// terminal as an escape sequence.
#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ValueText.h"

namespace core {

// Appends `s` with its bytes below 0x20, 0x7F and the line and paragraph
// separators U+2028 and U+2029 written as %XX per byte ("\n" -> "%0A",
// U+2028 -> "%E2%80%A8"); everything else unchanged.
void AppendPrintable(std::string& out, std::string_view s);

// Writes one line (without its prefix and line feed) to the process log.
void LogLine(std::string_view message);

// Parts joined directly (see Sprint).
template <class... A>
void Log(const A&... parts) { LogLine(Sprint(parts...)); }

// Parts joined with one blank between every two.
template <class... A>
void Logln(const A&... parts) { LogLine(Sprintln(parts...)); }

template <class... A>
void Logf(std::string_view format, const A&... args) { LogLine(Sprintf(format, args...)); }

// Replaces where finished lines (prefix and line feed included) go; an empty
// function restores standard error. Returns the previous sink.
using LogSink = std::function<void(std::string_view line)>;
LogSink SetLogSink(LogSink sink);

// While one lives, the lines its thread logs are kept (each with the time it
// was logged) and written together, in order and with one write, when it
// goes: for work whose lines may wait a moment while what it does may not.
// They are also formatted only then, so the work pays for none of it. Only
// the outermost of nested ones keeps lines.
class HeldLines {
public:
    HeldLines();
    ~HeldLines();
    HeldLines(const HeldLines&) = delete;
    HeldLines& operator=(const HeldLines&) = delete;

private:
    friend void LogLine(std::string_view message);
    struct Line {
        std::time_t at;
        std::string message;
    };
    std::vector<Line> lines_;
    bool outermost_ = false;
};

// One whole line on standard output (line feed added, control bytes as in
// the process log), never interleaved.
void StdoutLine(std::string_view line);
// Several whole lines, each ended by a line feed, on standard output with one
// write, as they are (the caller has made them printable); a replaced sink
// receives them one line at a time.
void StdoutLines(std::string_view lines);
// Replaces where standard-output lines go (tests); empty restores stdout.
LogSink SetStdoutSink(LogSink sink);

// "YYYY/MM/DD HH:MM:SS " for the current local time.
std::string LogPrefix();

}  // namespace core
