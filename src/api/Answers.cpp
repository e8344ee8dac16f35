/*
 * Shapes the JSON answers for errors and plain success, and takes the Authorization value out of a
 * request. The overloads for error objects only choose status and text; the first one writes the
 * body. Authorization sends nothing itself but returns a 401 error for the handler to answer with.
 */
#include "api/Answers.h"

#include <map>

namespace api {

core::Status ErrorResponse(httpfw::Ctx& c, int status, std::string_view text) {
    return c.Status(status).JSON(std::map<std::string, std::string>{{"error", std::string(text)}});
}

core::Status ErrorResponse(httpfw::Ctx& c, const core::Error& e) {
    return ErrorResponse(c, e.status ? e.status : 500, e.text);
}

core::Status ErrorResponse(httpfw::Ctx& c, const account::CompositeHTTPError& e) {
    return ErrorResponse(c, e.HTTPCode, e.ErrorMessageForUser);
}

core::Status StatusOk(httpfw::Ctx& c) {
    return c.Status(200).JSON(std::map<std::string, std::string>{{"status", "ok"}});
}

core::Result<std::string> Authorization(const httpfw::Ctx& c, const AuthTexts& texts) {
    auto value = c.Header("Authorization");
    if (!value) return core::Error::Http(401, texts.missing);
    if (value->find(' ') == std::string_view::npos) return core::Error::Http(401, texts.invalid);
    return std::string(*value);
}

}  // namespace api
