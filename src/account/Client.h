// The stateless client of the Quorvel account service: nine calls, each one
// HTTP request whose JSON answer comes in a common envelope. None retries.
// Safe for concurrent use; every call blocks its caller until the answer has
// been read, so never call it from an I/O thread. Only a few calls are in
// flight at once: a service that has stopped answering holds those callers'
// threads only, and a call beyond them fails at once.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/CompositeHttpError.h"
#include "account/Records.h"
#include "net/HttpClient.h"

namespace account {

// The deployment setting that names the service's base URL (error texts name it).
inline constexpr const char* kBaseUrlSetting = "BRIMLET_QUORVEL_API_URL";
inline constexpr const char* kDefaultClientCredential = "Q7vT2mXk9pLr4sWn8bHy";

// True when the host name resolves to at least one address.
using HostResolver = std::function<bool(const std::string& host)>;
// Looks the name up through the system resolver (getaddrinfo).
bool ResolveWithSystem(const std::string& host);

struct ClientSettings {
    // Scheme, host and optional port of the service; absent when not set.
    // The address the client starts with (see Client::SetBaseUrl).
    std::optional<std::string> baseUrl;
    // HTTP Basic client credential sent inside the login body.
    std::string clientCredential = kDefaultClientCredential;
    // Host-name check of e-mail domains; empty: the system resolver.
    HostResolver resolveHost;
    // Connection defaults: a service that accepts no connection, or sends
    // nothing at all for this long, fails the call. No overall limit.
    std::chrono::milliseconds connectTimeout{std::chrono::seconds(30)};
    std::chrono::milliseconds stallTimeout{std::chrono::seconds(120)};
    // Calls in flight at once (the statistics report, sent from the events
    // worker alone, is not counted); one more fails at once with
    // kTooManyCalls.
    int callsAtOnce = 6;
};

// A call refused because `callsAtOnce` calls are in flight: the status and
// the user text of the error.
inline constexpr int kTooManyCallsCode = 500;
inline constexpr const char* kTooManyCalls = "account service call failed: too many calls at once";

// Logs once what is wrong with the settings (a missing base URL); the
// composition root calls it at start.
void LogSettingsProblems(const ClientSettings& settings);

class Client {
public:
    Client(std::shared_ptr<net::HttpClient> http, ClientSettings settings);

    CallStatus RegisterUser(const QuorvelUserDTO& user) const;
    CallStatus ResetPassword(const QuorvelUserDTO& user) const;
    CallResult<TokenData> LoginUser(const QuorvelUserDTO& user) const;
    CallResult<TokenData> RefreshToken(const std::string& authHeader, const std::string& refreshToken) const;
    // Never an empty list: that is the 404 "no tip rules found".
    CallResult<std::vector<TipsRules>> GetTipRules(const std::string& authHeader) const;
    CallResult<std::vector<StreamerPlatform>> GetStreamerPlatform(const std::string& authHeader) const;
    CallResult<std::vector<StreamerParams>> GetStreamerParams(const std::string& authHeader) const;
    CallResult<std::vector<Product>> GetProductsList(const std::string& authHeader) const;
    // Reports every outcome through the process log.
    void SendStats(const std::string& authHeader, const BroadcastStats& stats) const;

    // Exposed for tests: the mailbox check used by the three account calls.
    bool IsEmailCorrect(std::string_view email) const;

    // The service's base URL in force; absent when none is set. A call
    // takes the address when it starts and keeps it to its end, so a
    // change applies to the calls that start after it.
    std::optional<std::string> BaseUrl() const;
    void SetBaseUrl(std::optional<std::string> baseUrl);

private:
    CallResult<std::string> send(const std::string& method, const std::string& path, std::string body,
                                 const std::string& contentType, const std::string* authHeader) const;

    std::shared_ptr<net::HttpClient> http_;
    ClientSettings settings_;  // settings_.baseUrl is only the first address: see baseUrl_
    mutable std::mutex baseUrlMu_;  // guards baseUrl_
    std::optional<std::string> baseUrl_;
    mutable std::atomic<int> callsInFlight_{0};
};

std::shared_ptr<Client> NewClient(std::shared_ptr<net::HttpClient> http, ClientSettings settings);

}  // namespace account
