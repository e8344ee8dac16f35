// The command line: the flags -port, -assets and -data (and -h/-help,
// -version) in the usual single-dash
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
    std::string data = ".";            // the settings folder, working directory from start on
};

struct CommandLine {
    Flags flags;
    // Set when the program must end at once: 0 after -h/-help or -version, 2
    // after a malformed command line. `message` then goes to standard error,
    // `output` to standard output.
    std::optional<int> exitStatus;
    std::string message;
    std::string output;
    bool help = false;  // -h/-help was given
};

// `program` is the name the usage listing shows (argv[0]); `args` follow it;
// `defaults` are the values of flags not given.
CommandLine ParseCommandLine(std::string_view program, const std::vector<std::string>& args,
                             const Flags& defaults = {});

// "Usage of PROGRAM:" and one entry per flag: name, type, help text, default.
std::string Usage(std::string_view program, const Flags& defaults = {});

}  // namespace app
