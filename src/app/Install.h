// Where the program finds its browser app and keeps its settings.
//
// A build in a checkout serves ./assets and keeps the settings files in the
// working directory. An installed program (bin/brimlet-server beside
// share/brimlet-server/assets) and the macOS app bundle (Contents/MacOS
// beside Contents/Resources/assets) serve the assets installed with them and
// keep the settings in the user's own folder, from any working directory.
#pragma once

#include <string>

#include "app/Settings.h"
#include "core/Result.h"

namespace app {

// The name of the per-user settings folder: macOS, other systems.
inline constexpr const char kUserFolderMac[] = "Brimlet Server";
inline constexpr const char kUserFolderUnix[] = "brimlet-server";

struct Layout {
    std::string assets;  // default of -assets
    std::string data;    // default of -data
};

// The layout of the program at `executable` (an absolute path);
// `userFolder` is the per-user settings folder.
Layout DetectLayout(const std::string& executable, const std::string& userFolder);

// The layout of the running program.
Layout CurrentLayout();

// Makes `assets` absolute against the working directory, creates the folder
// `data` (and missing parents) with mode 0700 when it is missing, and makes
// it the working directory, so the settings files' relative names resolve
// in it. Fails with "mkdir DIR: reason" or "chdir DIR: reason".
core::Status EnterDataFolder(std::string& assets, const std::string& data);

// The deployment settings: the environment over the settings file in the
// working directory (the settings folder once EnterDataFolder has run). Lines
// of the file that cannot be used are logged, never their values.
Settings LoadSettings();

// The usage listing's second half: each deployment setting with its meaning
// and default, the settings file, and the settings folder `data` in use.
std::string SettingsHelp(const std::string& data);

}  // namespace app
