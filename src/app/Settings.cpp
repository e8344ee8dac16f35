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
        return (v && !v->empty()) ? std::move(*v) : std::move(fallback);
    };
    Settings s;
    s.EventsApiUrl = valueOr(kEventsApiUrlSetting, std::string(events::kDefaultEventsApiUrl));
    s.QuorvelApiUrl = valueOr(account::kBaseUrlSetting, "");
    s.QuorvelClientCredential = valueOr(kQuorvelClientCredentialSetting, account::kDefaultClientCredential);
    s.OpenCommand = valueOr(kOpenCommandSetting, platform::DefaultOpenCommand());
    return s;
}

Settings Settings::FromEnvironment() {
    return From([](std::string_view name) -> std::optional<std::string> {
        const char* v = std::getenv(std::string(name).c_str());
        if (!v) return std::nullopt;
        return std::string(v);
    });
}

}  // namespace app
