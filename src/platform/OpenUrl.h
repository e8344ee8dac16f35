// Opening a URL in the user's default browser through a system command.
#pragma once

#include <string>
#include <string_view>

#include "core/Result.h"

namespace platform {

// The platform's URL opener: "open" on macOS, "xdg-open" elsewhere.
std::string DefaultOpenCommand();

// Starts `command` (a program name looked up on PATH, or a path) with `url` as
// its single argument, without a shell and without waiting for it; the child
// is reaped when it ends. Fails when the command cannot be started.
core::Status OpenUrl(std::string_view command, std::string_view url);

}  // namespace platform
