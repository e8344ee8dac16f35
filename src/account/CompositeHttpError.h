// The error of every account-service call: the HTTP status the local route
// answers with, the cause, and the text the route shows the user.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <utility>
#include <variant>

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

// A value of T or a CompositeHTTPError (shaped like core::Result).
template <class T>
class [[nodiscard]] CallResult {
public:
    CallResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}               // NOLINT
    CallResult(CompositeHTTPError e) : v_(std::in_place_index<1>, std::move(e)) {}      // NOLINT

    bool has_value() const { return v_.index() == 0; }
    explicit operator bool() const { return has_value(); }
    T& value() & { assert(has_value()); return std::get<0>(v_); }
    const T& value() const& { assert(has_value()); return std::get<0>(v_); }
    T&& value() && { assert(has_value()); return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    const CompositeHTTPError& error() const& { assert(!has_value()); return std::get<1>(v_); }
    CompositeHTTPError&& error() && { assert(!has_value()); return std::get<1>(std::move(v_)); }

private:
    std::variant<T, CompositeHTTPError> v_;
};

// No value: success, or a CompositeHTTPError.
template <>
class [[nodiscard]] CallResult<void> {
public:
    CallResult() = default;
    CallResult(CompositeHTTPError e) : err_(std::move(e)) {}  // NOLINT
    bool has_value() const { return !err_; }
    explicit operator bool() const { return has_value(); }
    const CompositeHTTPError& error() const& { assert(err_); return *err_; }
    CompositeHTTPError&& error() && { assert(err_); return std::move(*err_); }

private:
    std::optional<CompositeHTTPError> err_;
};

using CallStatus = CallResult<void>;

}  // namespace account
