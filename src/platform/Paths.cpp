/*
 * Finds the running executable, the home folder and the settings folder built on it. The folder
 * functions only compose text: they neither create a folder nor check that it exists.
 */
#include "platform/Paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <vector>

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

#include "core/SysError.h"

namespace platform {

core::Result<std::string> ExecutablePath() {
#ifdef __APPLE__
    std::uint32_t size = 0;
    // With no buffer this call only stores the needed length in size; the second call fills the
    // buffer.
    _NSGetExecutablePath(nullptr, &size);
    std::vector<char> raw(size + 1, '\0');
    if (_NSGetExecutablePath(raw.data(), &size) != 0) return core::Error("executable path: too long");
    const char* given = raw.data();
#else
    const char* given = "/proc/self/exe";
#endif
    char resolved[PATH_MAX];
    if (!::realpath(given, resolved)) return core::SysError("realpath", given, errno);
    return std::string(resolved);
}

std::string HomeFolder() {
    // An empty HOME counts as unset and falls through to the password database.
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    // pw_dir points into buf, so the return must copy it into a string before buf goes away.
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir) {
        return found->pw_dir;
    }
    return "";
}

std::string UserSettingsFolder(std::string_view macName, std::string_view unixName) {
#ifdef __APPLE__
    (void)unixName;
    std::string home = HomeFolder();
    return home.empty() ? home : home + "/Library/Application Support/" + std::string(macName);
#else
    (void)macName;
    // A relative value is ignored, as the XDG specification asks.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') {
        return std::string(xdg) + "/" + std::string(unixName);
    }
    std::string home = HomeFolder();
    return home.empty() ? home : home + "/.config/" + std::string(unixName);
#endif
}

}  // namespace platform
