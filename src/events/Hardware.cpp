/*
 * Finds the Mac's model by running the system profiler and searching its output for the model
 * identifier. GetPCModel takes the command as a function, so other output can stand in for a real
 * run, and folds any failure into its record.
 */
#include "events/Hardware.h"

#include <chrono>
#include <regex>

#include "core/ValueText.h"
#include "platform/Command.h"

namespace events {
namespace {

// No limit is wanted; this only guards against a command that never ends.
constexpr std::chrono::minutes kProfilerLimit{2};

core::Result<std::string> getPCModelMac(const HardwareProfile& profile) {
    auto out = profile();
    if (!out) return core::Error{core::Sprintf("failed to execute system_profiler command: %v", out.error())};
    return ModelIdentifier(*out);
}

std::string_view TrimSpace(std::string_view s) {
    constexpr std::string_view kSpace = " \t\r\n\v\f";
    std::size_t b = s.find_first_not_of(kSpace);
    if (b == std::string_view::npos) return {};
    std::size_t e = s.find_last_not_of(kSpace);
    return s.substr(b, e - b + 1);
}

}  // namespace

core::Result<std::string> RunSystemProfiler() {
    auto path = platform::LookPath("system_profiler");
    if (!path) return path.error();
    return platform::RunCommand(*path, {"SPHardwareDataType"}, kProfilerLimit);
}

// "Model Identifier: Mac14,2" followed by more lines yields "Mac14,2".
core::Result<std::string> ModelIdentifier(std::string_view profileOutput) {
    // \s also crosses line ends; "." stops at one.
    static const std::regex re(R"(Model Identifier:\s+(.+))");
    std::match_results<std::string_view::const_iterator> m;
    if (!std::regex_search(profileOutput.begin(), profileOutput.end(), m, re)) {
        return core::Error{"could not find model identifier"};
    }
    // Taking the address of the first character is valid because ".+" matches at least one.
    std::string_view group(&*m[1].first, static_cast<std::size_t>(m[1].length()));
    // Copies the text, so the result does not depend on profileOutput.
    return std::string(TrimSpace(group));
}

// A failed command and a missing identifier end alike; GetBroadcastStats then reports "Unknown"
// with platform -1.
PCModel GetPCModel(const HardwareProfile& profile) {
    auto model = getPCModelMac(profile);
    if (!model) return PCModel{"", kPlatformUnknown, model.error()};
    return PCModel{std::move(*model), kPlatformMac, core::Ok()};
}

}  // namespace events
