/*
 * Turns the settings file into a map of values plus a list of problems, going through it line by
 * line. A bad line is reported and skipped, so the remaining lines still count. Values are stored
 * without interpretation, and an empty one is kept as empty.
 */
#include "app/SettingsFile.h"

#include <algorithm>
#include <system_error>

#include "storage/FileOps.h"

namespace app {

namespace {

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

std::string_view Unquote(std::string_view v) {
    // The length check keeps a lone quote from matching itself; "a' stays as it is because its
    // ends differ.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
        return v.substr(1, v.size() - 2);
    }
    return v;
}

}  // namespace

SettingsFile ReadSettingsFile(const std::string& path, const std::vector<std::string_view>& known) {
    SettingsFile out;
    auto text = storage::ReadWholeFile(path);
    if (!text) {
        if (text.error().cause != std::errc::no_such_file_or_directory) out.problems.push_back(text.error().text);
        return out;
    }
    // "./settings.env" becomes "settings.env"; without a slash, npos + 1 wraps to 0 and the whole
    // path is kept.
    const std::string name = std::string(std::string_view(path).substr(path.rfind('/') + 1));
    std::string_view rest = *text;
    for (int number = 1; !rest.empty(); ++number) {
        const std::size_t nl = rest.find('\n');
        const std::string_view line = Trim(rest.substr(0, nl));
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (line.empty() || line.front() == '#') continue;
        const std::string where = name + ":" + std::to_string(number) + ": ";
        const std::size_t eq = line.find('=');
        // The message leaves out the line's text, which could hold a secret.
        if (eq == std::string_view::npos) {
            out.problems.push_back(where + "not NAME=value");
            continue;
        }
        const std::string_view key = Trim(line.substr(0, eq));
        if (std::find(known.begin(), known.end(), key) == known.end()) {
            out.problems.push_back(where + "unknown setting " + std::string(key));
            continue;
        }
        // The split is at the first '=', so A=b=c gives b=c. A repeated name keeps its last value.
        out.values[std::string(key)] = std::string(Unquote(Trim(line.substr(eq + 1))));
    }
    return out;
}

}  // namespace app
