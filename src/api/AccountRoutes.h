// The account routes under "/api/v1/quorvel": register, log in, reset the
// password, refresh the token, store and read the tip rules, list the
// streaming platforms and look up a product. Thin adapters around the account
// client and QuorvelApp; the browser app's "Authorization" value is passed
// through unchanged. Every handler may block on the account service.
#pragma once

#include <memory>
#include <string>
#include <tuple>

#include "account/Client.h"
#include "account/QuorvelApp.h"
#include "account/Records.h"
#include "core/Json.h"
#include "httpfw/Http.h"

namespace api {

// The body of the token refresh.
struct QuorvelRefreshTokenDTO {
    std::string RefreshToken;
};
constexpr auto JsonFields(core::json::Tag<QuorvelRefreshTokenDTO>) {
    return std::tuple{core::json::Field{"refresh_token", &QuorvelRefreshTokenDTO::RefreshToken}};
}

// The answer of GET "/tip-rules" with a device asked for.
struct TipRulesWithDevice {
    account::Product Device;
    account::TipsRules Rules;
};
constexpr auto JsonFields(core::json::Tag<TipRulesWithDevice>) {
    using core::json::Field;
    return std::tuple{Field{"device", &TipRulesWithDevice::Device}, Field{"rules", &TipRulesWithDevice::Rules}};
}

using QuorvelAppPtr = std::shared_ptr<account::QuorvelApp>;
using ClientPtr = std::shared_ptr<const account::Client>;

// Registers the routes on `group` (the "/quorvel" group inside "/api/v1").
void AddQuorvelRoutes(httpfw::Group group, QuorvelAppPtr app, ClientPtr client);

httpfw::Handler RegisterQuorvelUser(ClientPtr client);
httpfw::Handler LoginQuorvelUser(QuorvelAppPtr app, ClientPtr client);
httpfw::Handler ResetPasswordQuorvelUser(ClientPtr client);
httpfw::Handler RefreshQuorvelToken(QuorvelAppPtr app, ClientPtr client);
httpfw::Handler UpdateTipRules(QuorvelAppPtr app);
httpfw::Handler GetTipRules(QuorvelAppPtr app);
httpfw::Handler GetPlatforms(QuorvelAppPtr app, ClientPtr client);
httpfw::Handler GetProductById(ClientPtr client);

}  // namespace api
