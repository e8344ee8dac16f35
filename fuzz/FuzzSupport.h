// Shared by the fuzz targets: a scratch working directory with the settings
// files a target starts from, quiet logs, and inputs split into pieces.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/Log.h"

namespace fuzzsupport {

// The standard tip rules: 10, 25, 50, 100, 200, 300, 500, 750, 1000 tokens.
inline constexpr std::string_view kTipRules =
    R"({"mode1Token":10,"mode1Duration":5,"mode2Token":25,"mode2Duration":10,"mode3Token":50,)"
    R"("mode3Duration":15,"mode4Token":100,"mode4Duration":20,"mode5Token":200,"mode5Duration":25,)"
    R"("mode6Token":300,"mode6Duration":30,"mode7Token":500,"mode7Duration":40,"mode8Token":750,)"
    R"("mode8Duration":50,"mode9Token":1000,"mode9Duration":60})";

// Moves the process into a fresh directory under the system temp dir (left
// behind at exit) holding `files` (name, content), runs no program found on
// PATH, and sends the process log and standard-output lines nowhere.
inline std::filesystem::path Prepare(const std::vector<std::pair<std::string, std::string>>& files) {
    std::string dir = (std::filesystem::temp_directory_path() / "brimlet-fuzz-XXXXXX").string();
    if (!::mkdtemp(dir.data())) std::abort();
    std::filesystem::current_path(dir);
    for (const auto& [name, content] : files) {
        std::filesystem::create_directories(std::filesystem::path(name).parent_path().empty()
                                                ? std::filesystem::path(".")
                                                : std::filesystem::path(name).parent_path());
        std::ofstream(name, std::ios::binary) << content;
    }
    std::filesystem::create_directory("empty-path");
    ::setenv("PATH", (std::filesystem::path(dir) / "empty-path").c_str(), 1);
    core::SetLogSink([](std::string_view) {});
    core::SetStdoutSink([](std::string_view) {});
    return dir;
}

// `data` cut at every `sep`.
inline std::vector<std::string_view> Split(std::string_view data, char sep) {
    std::vector<std::string_view> out;
    for (;;) {
        auto at = data.find(sep);
        out.push_back(data.substr(0, at));
        if (at == std::string_view::npos) return out;
        data.remove_prefix(at + 1);
    }
}

}  // namespace fuzzsupport
