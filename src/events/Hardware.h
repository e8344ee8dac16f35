// The machine's hardware model, read from the macOS hardware profile
// ("system_profiler SPHardwareDataType").
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/Result.h"

namespace events {

// Runs the profile command and returns its standard output.
using HardwareProfile = std::function<core::Result<std::string>()>;

// Runs "system_profiler SPHardwareDataType" found on PATH.
core::Result<std::string> RunSystemProfiler();

inline constexpr std::int64_t kPlatformMac = 5;
inline constexpr std::int64_t kPlatformUnknown = -1;

struct PCModel {
    std::string Model;  // empty on failure
    std::int64_t Platform = kPlatformUnknown;
    core::Status Err;
};

// The model identifier and platform code 5, or an empty model, -1 and the error.
PCModel GetPCModel(const HardwareProfile& profile = RunSystemProfiler);

// The trimmed text after the first "Model Identifier:" and its white space.
core::Result<std::string> ModelIdentifier(std::string_view profileOutput);

}  // namespace events
