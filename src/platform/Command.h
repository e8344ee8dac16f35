// Running system programs without a shell: with their output captured and a
// time limit, or started in the background and left running. Every child is
// reaped when it ends, so none remains as a zombie.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/Result.h"

namespace platform {

// The path of the executable `name` as PATH finds it (a name with a slash is
// checked as it is). Error: exec: "name": executable file not found in $PATH
core::Result<std::string> LookPath(std::string_view name);

// Runs `program` with `args`, waits for it and returns what it wrote to
// standard output. Standard input is empty; standard error is the server's.
// Fails when it cannot be started, exits with a status other than 0
// ("exit status 3"), is ended by a signal, or runs longer than `limit`
// (it is then killed).
core::Result<std::string> RunCommand(std::string_view program, const std::vector<std::string>& args,
                                     std::chrono::milliseconds limit);

// Starts `program` with `args` in a process group of its own and returns at
// once; the child is reaped in the background. Fails when it cannot be started.
core::Status StartDetached(std::string_view program, const std::vector<std::string>& args);

// Sets, for this process alone, the environment that keeps libraries the
// server loads but never uses from doing work at load time: GnuTLS (pulled in
// by libcurl's LDAP and RTMP support; TLS goes through OpenSSL) skips its
// implicit initialisation, some 0.8 MB of memory that is never used. A value
// the user has set stays as it is. Children started here do not inherit
// what this added. Call it before any thread starts.
void SetOwnEnvironment();

}  // namespace platform
