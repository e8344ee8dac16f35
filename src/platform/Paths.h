// Where the program itself lives and where a user's settings belong.
#pragma once

#include <string>
#include <string_view>

#include "core/Result.h"

namespace platform {

// The absolute path of the running executable, symbolic links resolved.
core::Result<std::string> ExecutablePath();

// The user's home folder: $HOME, else the password database's entry.
// Empty when neither names one.
std::string HomeFolder();

// The per-user folder for an application's settings on this platform:
// "~/Library/Application Support/<macName>" on macOS;
// "$XDG_CONFIG_HOME/<unixName>" (an absolute XDG_CONFIG_HOME only), else
// "~/.config/<unixName>", elsewhere. Empty when there is no home folder.
std::string UserSettingsFolder(std::string_view macName, std::string_view unixName);

}  // namespace platform
