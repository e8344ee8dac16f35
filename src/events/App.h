// The Chaturbate facade behind the credential routes: new credentials are
// saved only after they pass the Events API test, can come from the
// performer's streamer parameters at the account service, and are read and
// deleted through the credentials provider (whose change notices steer the
// events worker). Its only state counts the credential tests in flight; safe
// for concurrent request handlers.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "core/Result.h"
#include "events/Creds.h"
#include "events/CredsProvider.h"

namespace net {
class HttpClient;
}
namespace account {
class Client;
}

namespace events {

class ChatrubateWorker;

// Bounds of the credential test, so that an Events API that stops answering
// holds up its callers only, and only a few of them at a time.
struct CredsTestLimits {
    std::chrono::milliseconds limit{10000};  // the whole test request
    int atOnce = 4;                          // tests in flight; more fail at once
};

// A test refused because `atOnce` tests are in flight.
inline constexpr std::string_view kTooManyTests = "test credentional failed: too many tests at once";

class App {
public:
    App(std::shared_ptr<ICredsProvider> tp, std::shared_ptr<ChatrubateWorker> w,
        std::shared_ptr<const account::Client> accountClient, std::shared_ptr<net::HttpClient> http,
        std::string eventsApiUrl, CredsTestLimits testLimits = {});

    // Tests `c` against the Events API, then saves it.
    core::Status UpdateToken(const Creds& c);
    // Takes the credentials from the first streamer entry of this platform.
    // `authHeader` is the caller's whole Authorization value.
    core::Status SyncTokenRemote(const std::string& authHeader);
    // The credentials in hand (members absent where none are stored).
    Creds GetCurrentCreds();
    core::Status DeleteSavedCreds();

private:
    std::shared_ptr<ICredsProvider> tp_;
    std::shared_ptr<ChatrubateWorker> w_;  // held; no operation uses it
    std::shared_ptr<const account::Client> accountClient_;
    std::shared_ptr<net::HttpClient> http_;
    std::string eventsApiUrl_;
    const CredsTestLimits testLimits_;
    std::atomic<int> testsInFlight_{0};
};

std::shared_ptr<App> NewApp(std::shared_ptr<ICredsProvider> tp, std::shared_ptr<ChatrubateWorker> w,
                            std::shared_ptr<const account::Client> accountClient,
                            std::shared_ptr<net::HttpClient> http, std::string eventsApiUrl,
                            CredsTestLimits testLimits = {});

}  // namespace events
