// Result<T>: a value or an Error, shaped like std::expected so that a later
// switch is mechanical. Errors are values; nothing here throws.
#pragma once

#include <cassert>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

namespace core {

// An error as the user or the log sees it. `cause` lets a caller recognise a
// kind (for example a failed bind); `status` is an HTTP status when the error
// should be answered with one (0: none).
struct Error {
    std::string text;
    std::error_code cause{};
    int status = 0;

    Error() = default;
    Error(std::string t) : text(std::move(t)) {}  // NOLINT: implicit on purpose
    Error(const char* t) : text(t) {}             // NOLINT
    Error(std::string t, std::error_code c) : text(std::move(t)), cause(c) {}
    Error(std::string t, std::error_code c, int s) : text(std::move(t)), cause(c), status(s) {}

    // "prefix: inner text", keeping the inner cause and status.
    static Error Wrap(std::string_view prefix, const Error& in) {
        Error e{std::string(prefix) + ": " + in.text, in.cause, in.status};
        return e;
    }
    // An error that carries an HTTP status for the application's error handler.
    static Error Http(int status, std::string text) {
        Error e{std::move(text)};
        e.status = status;
        return e;
    }
    const std::string& Text() const { return text; }
};

// A value of T or an error of type E (core::Error unless a caller needs a
// richer error, like the account service's).
template <class T, class E = Error>
class [[nodiscard]] Result {
public:
    Result() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
    Result(E e) : v_(std::in_place_index<1>, std::move(e)) {}          // NOLINT
    template <class U>
        requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, T> &&
                 !std::is_same_v<std::decay_t<U>, E> &&
                 !std::is_convertible_v<U&&, E>)
    Result(U&& u) : v_(std::in_place_index<0>, T(std::forward<U>(u))) {}  // NOLINT

    bool has_value() const { return v_.index() == 0; }
    explicit operator bool() const { return has_value(); }

    T& value() & { assert(has_value()); return std::get<0>(v_); }
    const T& value() const& { assert(has_value()); return std::get<0>(v_); }
    T&& value() && { assert(has_value()); return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const E& error() const& { assert(!has_value()); return std::get<1>(v_); }
    E&& error() && { assert(!has_value()); return std::get<1>(std::move(v_)); }

    template <class U>
    T value_or(U&& fallback) const& { return has_value() ? value() : T(std::forward<U>(fallback)); }

private:
    std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
public:
    Result() = default;
    Result(E e) : err_(std::move(e)), ok_(false) {}                                   // NOLINT
    bool has_value() const { return ok_; }
    explicit operator bool() const { return ok_; }
    void value() const { assert(ok_); }
    const E& error() const& { assert(!ok_); return err_; }
    E&& error() && { assert(!ok_); return std::move(err_); }

private:
    E err_{};
    bool ok_ = true;
};

using Status = Result<void>;
inline Status Ok() { return {}; }

}  // namespace core
