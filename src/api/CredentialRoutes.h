// The Chaturbate credential routes under "/api/v1/chaturbate": read, set,
// delete and sync the performer's Events API credentials. Thin adapters
// around the Chaturbate facade.
#pragma once

#include <memory>

#include "events/App.h"
#include "httpfw/Http.h"

namespace api {

// Registers GET, PUT and DELETE "/token" and PATCH "/token/sync" on `group`.
void AppRouter(httpfw::Group group, std::shared_ptr<events::App> app);

httpfw::Handler GetToken(std::shared_ptr<events::App> app);
httpfw::Handler UpdateToken(std::shared_ptr<events::App> app);
httpfw::Handler ClearCreds(std::shared_ptr<events::App> app);
httpfw::Handler SyncTokenRemote(std::shared_ptr<events::App> app);

}  // namespace api
