/*
 * Tests credentials before they are stored, and hands reads and deletions to the provider.
 * UpdateToken is the one path here that saves: it takes a test slot, runs the test, frees the slot
 * and calls Save only on success. SyncTokenRemote gets a name and token from the account service
 * and goes through UpdateToken, so the same limit covers both.
 */
#include "events/App.h"

#include <utility>

#include "account/Client.h"
#include "events/ChatrubateWorker.h"
#include "net/HttpClient.h"

namespace events {

App::App(std::shared_ptr<ICredsProvider> tp, std::shared_ptr<ChatrubateWorker> w,
         std::shared_ptr<const account::Client> accountClient, std::shared_ptr<net::HttpClient> http,
         std::string eventsApiUrl, CredsTestLimits testLimits)
    : tp_(std::move(tp)),
      w_(std::move(w)),
      accountClient_(std::move(accountClient)),
      http_(std::move(http)),
      eventsApiUrl_(std::move(eventsApiUrl)),
      testLimits_(testLimits) {}

std::shared_ptr<App> NewApp(std::shared_ptr<ICredsProvider> tp, std::shared_ptr<ChatrubateWorker> w,
                            std::shared_ptr<const account::Client> accountClient,
                            std::shared_ptr<net::HttpClient> http, std::string eventsApiUrl,
                            CredsTestLimits testLimits) {
    return std::make_shared<App>(std::move(tp), std::move(w), std::move(accountClient), std::move(http),
                                 std::move(eventsApiUrl), testLimits);
}

core::Status App::UpdateToken(const Creds& c) {
    if (!c.Username || !c.Token) return c.Test(*http_, eventsApiUrl_);  // refused before anything is sent
    // fetch_add returns the count before this call: with atOnce at 4, a fifth caller reads 4 and
    // must take its own increment back, or the slot would stay occupied.
    if (testsInFlight_.fetch_add(1) >= testLimits_.atOnce) {
        testsInFlight_.fetch_sub(1);
        return core::Error{std::string(kTooManyTests)};
    }
    auto st = c.Test(*http_, eventsApiUrl_, {}, testLimits_.limit);
    testsInFlight_.fetch_sub(1);
    if (!st) return st;
    return tp_->Save(c);
}

core::Status App::SyncTokenRemote(const std::string& authHeader) {
    if (!accountClient_) return core::Error{"account service client is not configured"};
    auto params = accountClient_->GetStreamerParams(authHeader);
    if (!params) return params.error().AsError();
    for (const auto& p : *params) {
        // The first matching entry decides: if its test or save fails, that error is returned and
        // later entries are not tried.
        if (p.PlatformId != account::kChaturbatePlatformId) continue;
        return UpdateToken(Creds{p.PlatformToken, p.PlatformUserName});
    }
    return core::Error{"not found token for chatrubate in quorvel app"};
}

Creds App::GetCurrentCreds() { return tp_->Get().creds; }

core::Status App::DeleteSavedCreds() { return tp_->Clear(); }

}  // namespace events
