// The error of every account-service call: the HTTP status the local route
// answers with, the cause, and the text the route shows the user.
#pragma once

#include <string>
#include <utility>

#include "core/Result.h"

namespace account {

struct CompositeHTTPError {
    int HTTPCode = 500;
    core::Error OriginalError;
    std::string ErrorMessageForUser;

    // The cause's text (not the user text): what shows where this error is
    // passed on as an ordinary error.
    const std::string& Error() const { return OriginalError.text; }
    // As an ordinary error: the cause's text, carrying HTTPCode as its status.
    core::Error AsError() const { return core::Error{OriginalError.text, OriginalError.cause, HTTPCode}; }
};

inline constexpr const char* kInternalServerError = "Internal server error";

// The internal-error form: 500, "Internal server error", `cause` as the cause.
inline CompositeHTTPError NewCompositeHTTPError(core::Error cause) {
    return CompositeHTTPError{500, std::move(cause), kInternalServerError};
}

// An error whose cause and user text are the same message.
inline CompositeHTTPError NewPlainCompositeHTTPError(int code, std::string message) {
    return CompositeHTTPError{code, core::Error{message}, message};
}

// A value of T or a CompositeHTTPError.
template <class T>
using CallResult = core::Result<T, CompositeHTTPError>;
using CallStatus = CallResult<void>;

}  // namespace account
