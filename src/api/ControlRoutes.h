// The control app's own routes under "/api/v1": the state of every link at a
// glance, saving the tip rules edited in the app, and a test reaction sent to
// every overlay. Thin adapters around the worker, the tip-rule cache, the OBS
// object and the WebSocket hub.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "account/QuorvelApp.h"
#include "account/ServiceAddress.h"
#include "core/Json.h"
#include "events/ChatrubateWorker.h"
#include "httpfw/Http.h"
#include "obs/ObsApp.h"
#include "relay/RecentTips.h"
#include "relay/WsApp.h"

namespace api {

// The answer of GET "/status". Holds no token, password or authorization value.
struct EventsStatus {
    std::string State;  // "no-credentials", "polling", "failing"
    std::optional<std::string> Username;
    std::optional<std::string> LastError;
    std::optional<std::string> LastAnswerAt;  // RFC 3339
};
constexpr auto JsonFields(core::json::Tag<EventsStatus>) {
    using core::json::Field;
    return std::tuple{Field{"state", &EventsStatus::State}, Field{"username", &EventsStatus::Username},
                      Field{"lastError", &EventsStatus::LastError},
                      Field{"lastAnswerAt", &EventsStatus::LastAnswerAt}};
}
struct TipRulesStatus {
    bool Loaded = false;
};
constexpr auto JsonFields(core::json::Tag<TipRulesStatus>) {
    return std::tuple{core::json::Field{"loaded", &TipRulesStatus::Loaded}};
}
struct AccountStatus {
    bool Configured = false;  // a base URL of the service is in force
    bool LoggedIn = false;
};
constexpr auto JsonFields(core::json::Tag<AccountStatus>) {
    using core::json::Field;
    return std::tuple{Field{"configured", &AccountStatus::Configured}, Field{"loggedIn", &AccountStatus::LoggedIn}};
}
struct ObsStatus {
    bool Configured = false;  // settings saved
    bool Connected = false;
    std::string Overlay;  // "in-scene", "missing", "unknown"
    std::optional<std::string> LastSetupError;
    std::optional<std::string> ObsVersion;
};
constexpr auto JsonFields(core::json::Tag<ObsStatus>) {
    using core::json::Field;
    return std::tuple{Field{"configured", &ObsStatus::Configured}, Field{"connected", &ObsStatus::Connected},
                      Field{"overlay", &ObsStatus::Overlay}, Field{"lastSetupError", &ObsStatus::LastSetupError},
                      Field{"obsVersion", &ObsStatus::ObsVersion}};
}
struct ClientsStatus {
    std::int64_t Events = 0;  // registered with "wait-event"
    std::int64_t Other = 0;   // registered with "client"
};
constexpr auto JsonFields(core::json::Tag<ClientsStatus>) {
    using core::json::Field;
    return std::tuple{Field{"events", &ClientsStatus::Events}, Field{"other", &ClientsStatus::Other}};
}
struct StatusResponse {
    std::string Version;
    EventsStatus Events;
    TipRulesStatus TipRules;
    AccountStatus Account;
    ObsStatus Obs;
    ClientsStatus Clients;
    std::vector<relay::RecentTip> RecentTips;  // newest first
};
constexpr auto JsonFields(core::json::Tag<StatusResponse>) {
    using core::json::Field;
    return std::tuple{Field{"version", &StatusResponse::Version},   Field{"events", &StatusResponse::Events},
                      Field{"tipRules", &StatusResponse::TipRules}, Field{"account", &StatusResponse::Account},
                      Field{"obs", &StatusResponse::Obs},           Field{"clients", &StatusResponse::Clients},
                      Field{"recentTips", &StatusResponse::RecentTips}};
}

// The body of POST "/test-reaction".
struct TestReactionDTO {
    std::optional<std::int64_t> Amount;
    std::string Message;
};
constexpr auto JsonFields(core::json::Tag<TestReactionDTO>) {
    using core::json::Field;
    return std::tuple{Field{"amount", &TestReactionDTO::Amount}, Field{"message", &TestReactionDTO::Message}};
}

// The answer of POST "/test-reaction": the reaction and how many "wait-event"
// connections it was handed to.
struct TestReactionResponse : relay::TipData {
    std::int64_t SentTo = 0;
};
constexpr auto JsonFields(core::json::Tag<TestReactionResponse>) {
    return std::tuple{core::json::Embed<relay::TipData>{}, core::json::Field{"sentTo", &TestReactionResponse::SentTo}};
}

// The answer of GET and PUT "/account-service".
struct AccountServiceResponse {
    std::optional<std::string> Url;
    std::string Source;  // "environment", "settings", "none"
};
constexpr auto JsonFields(core::json::Tag<AccountServiceResponse>) {
    using core::json::Field;
    return std::tuple{Field{"url", &AccountServiceResponse::Url}, Field{"source", &AccountServiceResponse::Source}};
}

// What the routes read and change; every member is shared with the rest of
// the process.
struct ControlSources {
    std::string version;
    std::shared_ptr<events::ChatrubateWorker> worker;
    std::shared_ptr<account::QuorvelApp> quorvel;
    std::shared_ptr<account::ServiceAddress> accountAddress;
    std::shared_ptr<obs::ObsApp> obs;
    std::shared_ptr<relay::WsApp> hub;
    std::shared_ptr<relay::RecentTips> recentTips;
};

// Registers GET "/status", PUT "/tip-rules", POST "/test-reaction" and GET
// and PUT "/account-service" on `group` (the "/api/v1" group).
void AddControlRoutes(httpfw::Group group, const ControlSources& sources);

httpfw::Handler GetStatus(ControlSources sources);
httpfw::Handler SaveTipRules(std::shared_ptr<account::QuorvelApp> quorvel);
httpfw::Handler SendTestReaction(std::shared_ptr<account::QuorvelApp> quorvel, std::shared_ptr<relay::WsApp> hub,
                                 std::shared_ptr<relay::RecentTips> recentTips);

// The first of the nine (amount, reaction time) pairs of a tip-rules object
// that is missing, not a whole number or below 1, as an error naming it.
core::Status CheckTipRulePairs(core::json::Node rules);

httpfw::Handler GetAccountService(std::shared_ptr<account::ServiceAddress> address);
httpfw::Handler SaveAccountService(std::shared_ptr<account::ServiceAddress> address);

}  // namespace api
