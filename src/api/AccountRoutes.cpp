/*
 * Builds the HTTP handlers that stand between the browser app and the account service. Each
 * factory returns a closure that shares ownership of the objects it calls, so they live as long as
 * the handler does. A handler stops at the first step that fails and answers with that error.
 * Login and refresh hand the new token record to the app, the platform list hands over the
 * Authorization value, and AddQuorvelRoutes ties the factories to their paths.
 */
#include "api/AccountRoutes.h"

#include <string>
#include <utility>

#include "account/DecimalInteger.h"
#include "api/Answers.h"
#include "core/Log.h"

namespace api {

namespace {

using httpfw::Ctx;

// The body is the bare text, not JSON as in StatusOk.
core::Status Confirm(Ctx& c) { return c.Status(200).SendString("OK"); }

// Caches a fresh token record; a failure never fails the request.
void Remember(account::QuorvelApp& app, const account::TokenData& token) {
    if (auto st = app.SetAuth(token); !st) core::Log(st.error().text);
}

}  // namespace

httpfw::Handler RegisterQuorvelUser(ClientPtr client) {
    return [client = std::move(client)](Ctx& c) -> core::Status {
        auto user = c.BodyParser<account::QuorvelUserDTO>();
        if (!user) return ErrorResponse(c, 400, user.error().text);
        // No status is chosen here: ErrorResponse takes it from the error, so a failed call keeps
        // its own code, whereas an undecodable body is 400 above.
        if (auto r = client->RegisterUser(*user); !r) return ErrorResponse(c, r.error());
        return Confirm(c);
    };
}

httpfw::Handler LoginQuorvelUser(QuorvelAppPtr app, ClientPtr client) {
    return [app = std::move(app), client = std::move(client)](Ctx& c) -> core::Status {
        auto user = c.BodyParser<account::QuorvelUserDTO>();
        if (!user) return ErrorResponse(c, 400, user.error().text);
        auto token = client->LoginUser(*user);
        if (!token) return ErrorResponse(c, token.error());
        // Done before the answer is written, so that a request the browser app sends after it
        // finds the record already handed over.
        Remember(*app, *token);
        return c.Status(200).JSON(*token);
    };
}

httpfw::Handler ResetPasswordQuorvelUser(ClientPtr client) {
    return [client = std::move(client)](Ctx& c) -> core::Status {
        auto user = c.BodyParser<account::QuorvelUserDTO>();
        if (!user) return ErrorResponse(c, 400, user.error().text);
        if (auto r = client->ResetPassword(*user); !r) return ErrorResponse(c, r.error());
        return Confirm(c);
    };
}

httpfw::Handler RefreshQuorvelToken(QuorvelAppPtr app, ClientPtr client) {
    return [app = std::move(app), client = std::move(client)](Ctx& c) -> core::Status {
        auto body = c.BodyParser<QuorvelRefreshTokenDTO>();
        if (!body) return ErrorResponse(c, 400, body.error().text);
        // The body is checked before the header, so a request lacking both gets 400, not 401.
        auto auth = Authorization(c, kRefreshAuthTexts);
        if (!auth) return ErrorResponse(c, auth.error());
        // The call needs both values: the Authorization header as it came and the refresh token
        // from the body.
        auto token = client->RefreshToken(*auth, body->RefreshToken);
        if (!token) return ErrorResponse(c, token.error());
        Remember(*app, *token);
        return c.Status(200).JSON(*token);
    };
}

httpfw::Handler UpdateTipRules(QuorvelAppPtr app) {
    return [app = std::move(app)](Ctx& c) -> core::Status {
        auto auth = Authorization(c);
        if (!auth) return ErrorResponse(c, auth.error());
        // The request's body is not read; the app receives nothing but the Authorization value.
        if (auto r = app->UpdateTipRules(*auth); !r) return ErrorResponse(c, r.error());
        return Confirm(c);
    };
}

httpfw::Handler GetTipRules(QuorvelAppPtr app) {
    return [app = std::move(app)](Ctx& c) -> core::Status {
        // The rules are fetched first in either case, so their failure gives 500 even when the
        // Authorization header is missing too.
        auto rules = app->GetTipRules();
        if (!rules) return ErrorResponse(c, 500, rules.error().text);
        // Without a device the rules need no Authorization. The value itself is not interpreted:
        // "device=0" asks for the device just as "device=1" does, and only an absent or empty one
        // does not.
        if (c.Query("device").value_or("").empty()) return c.Status(200).JSON(*rules);
        auto auth = Authorization(c);
        if (!auth) return ErrorResponse(c, auth.error());
        auto product = app->GetProductInfo(*auth);
        // Unlike in the other routes, the status is 500 whatever the error carries; only its text
        // is passed on.
        if (!product) return ErrorResponse(c, 500, product.error().text);
        return c.Status(200).JSON(TipRulesWithDevice{std::move(*product), std::move(*rules)});
    };
}

httpfw::Handler GetPlatforms(QuorvelAppPtr app, ClientPtr client) {
    return [app = std::move(app), client = std::move(client)](Ctx& c) -> core::Status {
        auto auth = Authorization(c);
        if (!auth) return ErrorResponse(c, auth.error());
        auto platforms = client->GetStreamerPlatform(*auth);
        // Returning here keeps the Authorization value of a failed call from being stored as the
        // fallback below.
        if (!platforms) return ErrorResponse(c, platforms.error());
        (void)app->SetAuthToken(*auth);  // the fallback for background calls; its outcome does not matter here
        return c.Status(200).JSON(*platforms);
    };
}

httpfw::Handler GetProductById(ClientPtr client) {
    return [client = std::move(client)](Ctx& c) -> core::Status {
        auto auth = Authorization(c);
        if (!auth) return ErrorResponse(c, auth.error());
        auto id = account::ParseDecimalInteger(c.Query("productId").value_or(""));
        if (!id) return ErrorResponse(c, 400, "invalid productId provided");
        // The lookup is made in the full list, so each request fetches all the products the call
        // returns, and the first with a matching id is the answer.
        auto products = client->GetProductsList(*auth);
        if (!products) return ErrorResponse(c, products.error());
        for (const auto& p : *products) {
            if (p.ProductId == *id) return c.Status(200).JSON(p);
        }
        // An empty list ends here as well, so having no products and asking for an unknown id look
        // the same to the caller.
        return ErrorResponse(c, 404, "products with specified id not found");
    };
}

// The pointers are copied into each factory that needs them, so the caller may drop its own
// afterwards.
void AddQuorvelRoutes(httpfw::Group group, QuorvelAppPtr app, ClientPtr client) {
    group.Post("/register", RegisterQuorvelUser(client));
    group.Post("/login", LoginQuorvelUser(app, client));
    group.Post("/reset-password", ResetPasswordQuorvelUser(client));
    group.Post("/token/refresh", RefreshQuorvelToken(app, client));
    group.Post("/tip-rules", UpdateTipRules(app));
    group.Get("/tip-rules", GetTipRules(app));
    group.Get("/platforms", GetPlatforms(app, client));
    group.Get("/product", GetProductById(client));
}

}  // namespace api
