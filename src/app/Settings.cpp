/*
 * Resolves each deployment setting from a lookup function, with a built-in default behind it.
 * FromEnvironmentAndFile supplies a lookup that tries the environment and then the file's map, and
 * From applies the defaults last. DeploymentSettings lists the same names, both for the help text
 * and as the names the settings file may contain, so a new setting has to be added there as well
 * as in From.
 */
#include "app/Settings.h"

#include <cstdlib>
#include <utility>

#include "account/Client.h"
#include "events/Creds.h"
#include "platform/OpenUrl.h"

namespace app {

Settings Settings::From(const Lookup& lookup) {
    auto valueOr = [&lookup](const char* name, std::string fallback) {
        std::optional<std::string> v = lookup(name);
        // An empty value counts as unset, so NAME= in the file yields the default.
        return (v && !v->empty()) ? std::move(*v) : std::move(fallback);
    };
    Settings s;
    s.EventsApiUrl = valueOr(kEventsApiUrlSetting, std::string(events::kDefaultEventsApiUrl));
    s.QuorvelApiUrl = valueOr(account::kBaseUrlSetting, "");
    s.QuorvelClientCredential = valueOr(kQuorvelClientCredentialSetting, account::kDefaultClientCredential);
    s.OpenCommand = valueOr(kOpenCommandSetting, platform::DefaultOpenCommand());
    return s;
}

Settings Settings::FromEnvironment() { return FromEnvironmentAndFile({}); }

Settings Settings::FromEnvironmentAndFile(const std::map<std::string, std::string>& file) {
    return From([&file](std::string_view name) -> std::optional<std::string> {
        // An empty variable falls through to the file. The name is copied because getenv needs a
        // terminated string.
        if (const char* v = std::getenv(std::string(name).c_str()); v && *v) return std::string(v);
        if (auto it = file.find(std::string(name)); it != file.end()) return it->second;
        return std::nullopt;
    });
}

std::vector<SettingInfo> DeploymentSettings() {
    auto quoted = [](std::string_view v) { return "\"" + std::string(v) + "\""; };
    return {
        {kEventsApiUrlSetting, "Chaturbate Events API base URL", quoted(events::kDefaultEventsApiUrl)},
        {account::kBaseUrlSetting, "Quorvel account service base URL; wins over the address set in the app",
         "none"},
        {kQuorvelClientCredentialSetting, "client credential sent with the account login", "the built-in one"},
        {kOpenCommandSetting, "program that opens a URL in the default browser",
         quoted(platform::DefaultOpenCommand())},
    };
}

}  // namespace app
