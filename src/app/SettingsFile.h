// The deployment settings file, for a program started without a shell (an
// app opened from the Finder or a desktop menu gets no environment of ours).
//
// "settings.env" in the settings folder; UTF-8 text, one NAME=value per
// line, the names those of the environment variables. Blanks around the
// name and the value are dropped, and so is one pair of quotes around the
// value; empty lines and lines that start with "#" are skipped. Nothing is
// expanded. An environment variable that is set wins over the file.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace app {

inline constexpr const char kSettingsFileName[] = "settings.env";

struct SettingsFile {
    std::map<std::string, std::string> values;
    // One text per line that could not be used, or why the file could not be
    // read ("settings.env:3: unknown setting BRIMLET_X"). Never a value.
    std::vector<std::string> problems;
};

// Reads `path`; a missing file is an empty one. Only `known` names are taken.
SettingsFile ReadSettingsFile(const std::string& path, const std::vector<std::string_view>& known);

}  // namespace app
