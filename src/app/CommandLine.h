// The command line: the flags -port and -assets (and -h/-help, -version) in the usual single-dash
// syntax (-port 18081, -port=18081, --port 18081). Parsing stops at the first
// argument that is not a flag and after "--".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app {

struct Flags {
    std::int64_t port = 18080;         // "server port"
    std::string assets = "./assets";  // "path to assert directory (default ./assets)"
};

struct CommandLine {
    Flags flags;
    // Set when the program must end at once: 0 after -h/-help or -version, 2
    // after a malformed command line. `message` then goes to standard error,
    // `output` to standard output.
    std::optional<int> exitStatus;
    std::string message;
    std::string output;
};

// `program` is the name the usage listing shows (argv[0]); `args` follow it.
CommandLine ParseCommandLine(std::string_view program, const std::vector<std::string>& args);

// "Usage of PROGRAM:" and one entry per flag: name, type, help text, default.
std::string Usage(std::string_view program);

}  // namespace app
