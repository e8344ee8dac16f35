// The answers every route group of the local API shares: the error body
// {"error": text} with the status the route chooses, the account-service
// failure in that shape, the {"status":"ok"} body, and the check of the
// "Authorization" header that the account routes pass on unchanged.
#pragma once

#include <string>
#include <string_view>

#include "account/CompositeHttpError.h"
#include "core/Result.h"
#include "httpfw/Http.h"

namespace api {

// `status` with the error body.
core::Status ErrorResponse(httpfw::Ctx& c, int status, std::string_view text);
// The error's own status (500 when it carries none) with its text.
core::Status ErrorResponse(httpfw::Ctx& c, const core::Error& e);
// An account-service failure: its status code and its text for the user.
core::Status ErrorResponse(httpfw::Ctx& c, const account::CompositeHTTPError& e);

// 200 {"status":"ok"}
core::Status StatusOk(httpfw::Ctx& c);

// The 401 texts of the Authorization check.
struct AuthTexts {
    const char* missing;  // no "Authorization" header
    const char* invalid;  // no space between the scheme word and the token
};
inline constexpr AuthTexts kAuthTexts{"no access token provided", "invalid access token provided"};
// The token-refresh route's own spelling.
inline constexpr AuthTexts kRefreshAuthTexts{"No Access Token Provided", "Invalid Access Token Provided"};

// The whole "Authorization" value when it has a scheme word and a token (at
// least one space); otherwise an error with status 401 and the matching text.
core::Result<std::string> Authorization(const httpfw::Ctx& c, const AuthTexts& texts = kAuthTexts);

}  // namespace api
