/*
 * Turns requests about the stored credentials into calls on one shared events::App, and the
 * results into JSON answers. Each factory returns a handler holding its own shared_ptr copy, so
 * the object lives as long as the routes do. A step that fails ends its handler with an error
 * answer, except in the removal, which reports failure inside a 200 body.
 */
#include "api/CredentialRoutes.h"

#include <optional>
#include <string>
#include <utility>

#include "api/Answers.h"
#include "core/Json.h"

namespace api {
namespace {

// The answer of DELETE "/token": "status" is true when the removal failed.
struct ClearCredsResponse {
    std::optional<std::string> Error;
    bool Status = false;
};
constexpr auto JsonFields(core::json::Tag<ClearCredsResponse>) {
    using core::json::Field;
    return std::tuple{Field{"error", &ClearCredsResponse::Error}, Field{"status", &ClearCredsResponse::Status}};
}

}  // namespace

void AppRouter(httpfw::Group group, std::shared_ptr<events::App> app) {
    group.Get("/token", GetToken(app));
    group.Put("/token", UpdateToken(app));
    group.Delete("/token", ClearCreds(app));
    group.Patch("/token/sync", SyncTokenRemote(app));
}

httpfw::Handler GetToken(std::shared_ptr<events::App> app) {
    return [app](httpfw::Ctx& c) { return c.Status(200).JSON(app->GetCurrentCreds()); };
}

httpfw::Handler UpdateToken(std::shared_ptr<events::App> app) {
    return [app](httpfw::Ctx& c) {
        events::Creds creds;
        // An unreadable body is refused before the app is called, so the credentials in force stay
        // untouched.
        if (auto st = c.BodyInto(creds); !st) return ErrorResponse(c, 400, st.error().text);
        if (auto st = app->UpdateToken(creds); !st) return ErrorResponse(c, 400, st.error().text);
        return c.Status(200).JSON(creds);
    };
}

httpfw::Handler ClearCreds(std::shared_ptr<events::App> app) {
    return [app](httpfw::Ctx& c) {
        ClearCredsResponse out;
        // The HTTP status is 200 either way, so a client has to read the body to notice a failed
        // removal.
        if (auto st = app->DeleteSavedCreds(); !st) {
            out.Error = st.error().text;
            out.Status = true;
        }
        return c.Status(200).JSON(out);
    };
}

httpfw::Handler SyncTokenRemote(std::shared_ptr<events::App> app) {
    return [app](httpfw::Ctx& c) {
        auto auth = Authorization(c);
        if (!auth) return ErrorResponse(c, auth.error());
        if (auto st = app->SyncTokenRemote(*auth); !st) return ErrorResponse(c, 400, st.error().text);
        return StatusOk(c);
    };
}

}  // namespace api
