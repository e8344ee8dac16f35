#include "api/AccountRoutes.h"

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "core/Log.h"

namespace api {

namespace {

using httpfw::Ctx;

core::Status Fail(Ctx& c, int status, const std::string& text) {
    return c.Status(status).JSON(std::map<std::string, std::string>{{"error", text}});
}

core::Status Fail(Ctx& c, const account::CompositeHTTPError& e) { return Fail(c, e.HTTPCode, e.ErrorMessageForUser); }

core::Status Confirm(Ctx& c) { return c.Status(200).SendString("OK"); }

struct AuthTexts {
    const char* missing;
    const char* invalid;
};
constexpr AuthTexts kAuthTexts{"no access token provided", "invalid access token provided"};
constexpr AuthTexts kRefreshAuthTexts{"No Access Token Provided", "Invalid Access Token Provided"};

// The whole "Authorization" value when it has a scheme word and a token
// (at least one space); otherwise the route has answered 401 and gives none.
std::optional<std::string> Authorize(Ctx& c, const AuthTexts& texts, core::Status& answered) {
    auto value = c.Header("Authorization");
    if (!value) {
        answered = Fail(c, 401, texts.missing);
        return std::nullopt;
    }
    if (value->find(' ') == std::string_view::npos) {
        answered = Fail(c, 401, texts.invalid);
        return std::nullopt;
    }
    return std::string(*value);
}

// Caches a fresh token record; a failure never fails the request.
void Remember(account::QuorvelApp& app, const account::TokenData& token) {
    if (auto st = app.SetAuth(token); !st) core::Log(st.error().text);
}

}  // namespace

httpfw::Handler RegisterQuorvelUser(ClientPtr client) {
    return [client = std::move(client)](Ctx& c) -> core::Status {
        auto user = c.BodyParser<account::QuorvelUserDTO>();
        if (!user) return Fail(c, 400, user.error().text);
        if (auto r = client->RegisterUser(*user); !r) return Fail(c, r.error());
        return Confirm(c);
    };
}

httpfw::Handler LoginQuorvelUser(QuorvelAppPtr app, ClientPtr client) {
    return [app = std::move(app), client = std::move(client)](Ctx& c) -> core::Status {
        auto user = c.BodyParser<account::QuorvelUserDTO>();
        if (!user) return Fail(c, 400, user.error().text);
        auto token = client->LoginUser(*user);
        if (!token) return Fail(c, token.error());
        Remember(*app, *token);
        return c.Status(200).JSON(*token);
    };
}

httpfw::Handler ResetPasswordQuorvelUser(ClientPtr client) {
    return [client = std::move(client)](Ctx& c) -> core::Status {
        auto user = c.BodyParser<account::QuorvelUserDTO>();
        if (!user) return Fail(c, 400, user.error().text);
        if (auto r = client->ResetPassword(*user); !r) return Fail(c, r.error());
        return Confirm(c);
    };
}

httpfw::Handler RefreshQuorvelToken(QuorvelAppPtr app, ClientPtr client) {
    return [app = std::move(app), client = std::move(client)](Ctx& c) -> core::Status {
        auto body = c.BodyParser<QuorvelRefreshTokenDTO>();
        if (!body) return Fail(c, 400, body.error().text);
        core::Status answered;
        auto auth = Authorize(c, kRefreshAuthTexts, answered);
        if (!auth) return answered;
        auto token = client->RefreshToken(*auth, body->RefreshToken);
        if (!token) return Fail(c, token.error());
        Remember(*app, *token);
        return c.Status(200).JSON(*token);
    };
}

httpfw::Handler UpdateTipRules(QuorvelAppPtr app) {
    return [app = std::move(app)](Ctx& c) -> core::Status {
        core::Status answered;
        auto auth = Authorize(c, kAuthTexts, answered);
        if (!auth) return answered;
        if (auto r = app->UpdateTipRules(*auth); !r) return Fail(c, r.error());
        return Confirm(c);
    };
}

httpfw::Handler GetTipRules(QuorvelAppPtr app) {
    return [app = std::move(app)](Ctx& c) -> core::Status {
        auto rules = app->GetTipRules();
        if (!rules) return Fail(c, 500, rules.error().text);
        if (c.Query("device").value_or("").empty()) return c.Status(200).JSON(*rules);
        core::Status answered;
        auto auth = Authorize(c, kAuthTexts, answered);
        if (!auth) return answered;
        auto product = app->GetProductInfo(*auth);
        if (!product) return Fail(c, 500, product.error().text);
        return c.Status(200).JSON(TipRulesWithDevice{std::move(*product), std::move(*rules)});
    };
}

httpfw::Handler GetPlatforms(QuorvelAppPtr app, ClientPtr client) {
    return [app = std::move(app), client = std::move(client)](Ctx& c) -> core::Status {
        core::Status answered;
        auto auth = Authorize(c, kAuthTexts, answered);
        if (!auth) return answered;
        auto platforms = client->GetStreamerPlatform(*auth);
        if (!platforms) return Fail(c, platforms.error());
        (void)app->SetAuthToken(*auth);  // the fallback for background calls; its outcome does not matter here
        return c.Status(200).JSON(*platforms);
    };
}

httpfw::Handler GetProductById(ClientPtr client) {
    return [client = std::move(client)](Ctx& c) -> core::Status {
        core::Status answered;
        auto auth = Authorize(c, kAuthTexts, answered);
        if (!auth) return answered;
        auto id = account::ParseDecimalInteger(c.Query("productId").value_or(""));
        if (!id) return Fail(c, 400, "invalid productId provided");
        auto products = client->GetProductsList(*auth);
        if (!products) return Fail(c, products.error());
        for (const auto& p : *products) {
            if (p.ProductId == *id) return c.Status(200).JSON(p);
        }
        return Fail(c, 404, "products with specified id not found");
    };
}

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
