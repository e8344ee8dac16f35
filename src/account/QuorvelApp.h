// QuorvelApp: the login state, the tip rules in force and the product list.
//
// Used at the same time by HTTP request tasks, the events worker (GetTipRules
// for every tip, GetAuthHeader at broadcast stop) and the worker's close. The
// credentials cache is safe for concurrent use by itself; the rule set and the
// product list are immutable snapshots replaced whole under `mu_`, which is
// never held across a service call, a file operation or the overlay reload.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "account/Client.h"
#include "account/CompositeHttpError.h"
#include "account/Records.h"
#include "core/Result.h"
#include "core/TtlCache.h"
#include "storage/ISimpleStorage.h"

namespace account {

inline constexpr std::size_t kCredentialsCacheBytes = 1024 * 1024;
// Real token records carry JWTs of several KB; far more than that fits.
inline constexpr std::size_t kCredentialsEntryLimit = 64 * 1024;

class QuorvelApp {
public:
    using TipRulesStorage = storage::ISimpleStorage<TipsRules>;
    // Reloads the OBS overlay; its outcome is ignored.
    using ReloadOverlay = std::function<core::Status()>;
    // The wall clock (tests move it).
    using Now = std::function<std::chrono::system_clock::time_point()>;

    QuorvelApp(std::shared_ptr<TipRulesStorage> storage, ReloadOverlay reloadOverlay,
               std::shared_ptr<const Client> client, Now now = std::chrono::system_clock::now);

    // Caches a token record (with CreationTime set) for its remaining lifetime.
    core::Status SetAuth(const TokenData& credentials);
    // Caches the raw "Authorization" value last accepted by the platforms route.
    core::Status SetAuthToken(const std::string& token);
    // The cached token record, or an empty record and the error.
    core::Result<TokenData> GetAuth();
    // The cached raw "Authorization" value.
    core::Result<std::string> GetToken();
    // A complete "Authorization" value: from the token record while it lives,
    // else the last platforms value.
    core::Result<std::string> GetAuthHeader();

    // Whether a login is cached (a live token record or a platforms value);
    // unlike GetAuthHeader it logs nothing.
    bool HasLogin();

    // Saves a rule set and, once saved, makes it the set in force and
    // reloads the overlay. A failed save changes nothing.
    core::Status SetTipRules(const TipsRules& rules);
    // Fetches the rules, picks the set for the product in use, makes it the
    // set in force, saves it and reloads the overlay.
    CallStatus UpdateTipRules(const std::string& authHeader);
    // The set in force, loading it from storage on first use.
    core::Result<TipsRules> GetTipRules();
    // The product the rule set in force names (the product list is fetched
    // once and kept).
    core::Result<Product> GetProductInfo(const std::string& authHeader);

private:
    const std::shared_ptr<TipRulesStorage> storage_;
    const ReloadOverlay reloadOverlay_;
    const std::shared_ptr<const Client> client_;
    const Now now_;
    core::TtlCache credentialsCache_;

    std::mutex mu_;  // guards cache_ and products_ (pointer swaps only)
    std::shared_ptr<const TipsRules> cache_;
    std::shared_ptr<const std::vector<Product>> products_;
};

std::shared_ptr<QuorvelApp> NewQuorvelApp(std::shared_ptr<QuorvelApp::TipRulesStorage> storage,
                                          QuorvelApp::ReloadOverlay reloadOverlay,
                                          std::shared_ptr<const Client> client);

// The cache lifetime in whole seconds of a token record created at
// `creationTime` (RFC 3339) with `expiresIn` seconds, as of `now`; rounded to
// the nearest second, halves away from zero. Absent or unreadable creation
// times count as `now`.
std::int64_t RemainingLifetime(const TokenData& credentials, std::chrono::system_clock::time_point now);

}  // namespace account
