// The deployment settings that are not files: where the outside services are,
// the account service's client credential and the program that opens URLs.
// This is the one place that reads them; the composition root hands each to
// the object that needs it.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app {

inline constexpr const char* kEventsApiUrlSetting = "BRIMLET_EVENTS_API_URL";
inline constexpr const char* kQuorvelClientCredentialSetting = "BRIMLET_QUORVEL_CLIENT_CREDENTIAL";
inline constexpr const char* kOpenCommandSetting = "BRIMLET_OPEN_COMMAND";
// BRIMLET_QUORVEL_API_URL is account::kBaseUrlSetting: the account client's
// error texts name it.

struct Settings {
    std::string EventsApiUrl;             // default events::kDefaultEventsApiUrl
    std::string QuorvelApiUrl;            // no default: empty
    std::string QuorvelClientCredential;  // default account::kDefaultClientCredential
    std::string OpenCommand;              // default platform::DefaultOpenCommand()

    // The value of a setting by name; absent or empty: not set.
    using Lookup = std::function<std::optional<std::string>(std::string_view name)>;
    // Each setting from `lookup`, or its default when it is not set.
    static Settings From(const Lookup& lookup);
    // From the environment variables of the same names.
    static Settings FromEnvironment();
    // A variable that is set and not empty wins; then `file` (the settings
    // file's values by name, see SettingsFile.h).
    static Settings FromEnvironmentAndFile(const std::map<std::string, std::string>& file);
};

// One deployment setting as the usage listing shows it: its variable, what
// it means and its default.
struct SettingInfo {
    std::string_view name;
    std::string_view meaning;
    std::string defaultText;
};
std::vector<SettingInfo> DeploymentSettings();

}  // namespace app
