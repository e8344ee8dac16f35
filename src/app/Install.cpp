/*
 * Works out the default asset and settings folders from where the executable lies, then moves the
 * process into the settings folder and reads the settings there. The layout is needed before the
 * flags are parsed, because it supplies their defaults. EnterDataFolder has to run before
 * LoadSettings, which opens its file by a name relative to the working directory. SettingsHelp
 * serves the help path, where the process never changes folder.
 */
#include "app/Install.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "app/SettingsFile.h"
#include "core/Log.h"
#include "core/SysError.h"
#include "platform/Paths.h"

namespace app {

namespace fs = std::filesystem;

namespace {

bool IsDir(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

}  // namespace

Layout DetectLayout(const std::string& executable, const std::string& userFolder) {
    // For /opt/x/bin/brimlet-server, dir is /opt/x/bin and the installed assets are looked for in
    // /opt/x/share/brimlet-server/assets.
    const fs::path dir = fs::path(executable).parent_path();
    const fs::path bundled = dir.parent_path() / "Resources" / "assets";
    const fs::path installed = dir.parent_path() / "share" / "brimlet-server" / "assets";
    const bool inBundle = dir.filename() == "MacOS" && dir.parent_path().filename() == "Contents";
    // Without a user folder there is nowhere to keep settings, so even an installed program falls
    // back to the checkout layout.
    if (!userFolder.empty()) {
        if (inBundle && IsDir(bundled)) return {bundled.lexically_normal().string(), userFolder};
        if (IsDir(installed)) return {installed.lexically_normal().string(), userFolder};
    }
    return {"./assets", "."};
}

Layout CurrentLayout() {
    auto exe = platform::ExecutablePath();
    if (!exe) return DetectLayout("", "");
    return DetectLayout(*exe, platform::UserSettingsFolder(kUserFolderMac, kUserFolderUnix));
}

core::Status EnterDataFolder(std::string& assets, const std::string& data) {
    std::error_code ec;
    // This must precede the chdir below, or "./assets" would resolve inside the data folder.
    if (fs::path(assets).is_relative()) {
        fs::path abs = fs::absolute(assets, ec);
        if (ec) return core::SysError("getwd", assets, ec.value());
        assets = abs.lexically_normal().string();
    }
    // Each missing folder on the way is made private to the user.
    fs::path made;
    // For a/b/c this tries a, a/b and a/b/c in turn; folders already there keep their mode.
    for (const fs::path& part : fs::path(data)) {
        made /= part;
        if (IsDir(made)) continue;
        if (::mkdir(made.c_str(), 0700) == 0) {
            ::chmod(made.c_str(), 0700);  // whatever the umask took away
        } else if (errno != EEXIST) {
            return core::SysError("mkdir", made.string(), errno);
        }
    }
    if (::chdir(data.c_str()) != 0) return core::SysError("chdir", data, errno);
    return core::Ok();
}

Settings LoadSettings() {
    std::vector<std::string_view> names;
    for (const SettingInfo& s : DeploymentSettings()) names.push_back(s.name);
    const SettingsFile file = ReadSettingsFile(std::string("./") + kSettingsFileName, names);
    for (const std::string& problem : file.problems) core::Log(problem);
    return Settings::FromEnvironmentAndFile(file.values);
}

std::string SettingsHelp(const std::string& data) {
    std::string h = "\nEnvironment settings (each may also stand as NAME=value in the settings folder's ";
    h += kSettingsFileName;
    h += "; the environment wins):\n";
    for (const SettingInfo& s : DeploymentSettings()) {
        h += "  " + std::string(s.name) + "\n    \t" + std::string(s.meaning) + " (default " + s.defaultText + ")\n";
    }
    std::error_code ec;
    fs::path folder = fs::absolute(data, ec).lexically_normal();
    // Normalizing "." under /home/u leaves /home/u/ with an empty last name, so the slash is cut;
    // the root folder stays "/".
    if (folder.has_relative_path() && folder.filename().empty()) folder = folder.parent_path();
    h += "\nSettings folder: " + (ec ? data : folder.string()) + "\n";
    return h;
}

}  // namespace app
