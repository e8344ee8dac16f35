// The "%v" text form of values and the two ways of joining log-line parts.
//
//   %v: a text unchanged, an integer in decimal, a truth value as true/false,
//   an error as its text, an absent optional as "<nil>", a record as its
//   members' values in table order between braces separated by blanks
//   ("&" in front when reached through a shared_ptr), a list as "[a b]",
//   a map as "map[k:v k2:v2]".
#pragma once

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "core/Json.h"
#include "core/Result.h"

namespace core {

template <class T>
void AppendV(std::string& out, const T& v);

namespace detail {

template <class T, class Entry>
void AppendEntryV(std::string& out, const T& rec, const Entry& e, bool& first) {
    if constexpr (requires { e.key; e.member; }) {
        if (!first) out.push_back(' ');
        first = false;
        AppendV(out, rec.*(e.member));
    } else {
        using B = typename Entry::BaseType;
        if (!first) out.push_back(' ');
        first = false;
        AppendV(out, static_cast<const B&>(rec));  // embedded records print in their own braces
    }
}

template <class T>
constexpr bool IsTextLike = std::is_same_v<std::decay_t<T>, std::string> ||
                            std::is_same_v<std::decay_t<T>, std::string_view> ||
                            std::is_same_v<std::decay_t<T>, const char*> ||
                            std::is_same_v<std::decay_t<T>, char*> ||
                            (std::is_array_v<std::remove_reference_t<T>> &&
                             std::is_same_v<std::remove_extent_t<std::remove_reference_t<T>>, const char>);

}  // namespace detail

template <class T>
void AppendV(std::string& out, const T& v) {
    using json::IsMap;
    using json::IsOptional;
    using json::IsShared;
    using json::IsVector;
    if constexpr (detail::IsTextLike<T>) {
        out.append(std::string_view(v));
    } else if constexpr (std::is_same_v<T, char>) {
        out.push_back(v);
    } else if constexpr (std::is_same_v<T, bool>) {
        out.append(v ? "true" : "false");
    } else if constexpr (std::is_integral_v<T>) {
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, v);
        out.append(buf, r.ptr);
    } else if constexpr (std::is_floating_point_v<T>) {
        char buf[32];
        auto r = std::to_chars(buf, buf + sizeof buf, static_cast<double>(v));
        out.append(buf, r.ptr);
    } else if constexpr (std::is_same_v<T, Error>) {
        out.append(v.text);
    } else if constexpr (std::is_same_v<T, json::RawJson>) {
        out.append(v.text.empty() ? "<nil>" : v.text);
    } else if constexpr (std::is_same_v<T, json::Deferred>) {
        out.append(v.empty() ? "<nil>" : v.Raw());
    } else if constexpr (IsOptional<T>::value) {
        if (v) AppendV(out, *v);
        else out.append("<nil>");
    } else if constexpr (IsShared<T>::value) {
        if (!v) {
            out.append("<nil>");
        } else {
            if constexpr (json::Record<typename T::element_type>) out.push_back('&');
            AppendV(out, *v);
        }
    } else if constexpr (IsVector<T>::value) {
        out.push_back('[');
        bool first = true;
        for (const auto& e : v) {
            if (!first) out.push_back(' ');
            first = false;
            AppendV(out, e);
        }
        out.push_back(']');
    } else if constexpr (IsMap<T>::value) {
        out.append("map[");
        bool first = true;
        for (const auto& [k, e] : v) {
            if (!first) out.push_back(' ');
            first = false;
            out.append(k);
            out.push_back(':');
            AppendV(out, e);
        }
        out.push_back(']');
    } else if constexpr (json::Record<T>) {
        out.push_back('{');
        bool first = true;
        std::apply([&](const auto&... e) { (detail::AppendEntryV(out, v, e, first), ...); },
                   JsonFields(json::Tag<T>{}));
        out.push_back('}');
    } else {
        static_assert(sizeof(T) == 0, "type has no %v form");
    }
}

// The "%v" text of a value.
template <class T>
std::string V(const T& v) {
    std::string s;
    AppendV(s, v);
    return s;
}

// Joins parts directly; a blank goes only between two neighbouring parts of
// which neither is a text.
template <class... A>
std::string Sprint(const A&... parts) {
    std::string out;
    bool prevText = true;
    bool first = true;
    auto one = [&](const auto& p) {
        constexpr bool isText = detail::IsTextLike<decltype(p)>;
        if (!first && !isText && !prevText) out.push_back(' ');
        AppendV(out, p);
        prevText = isText;
        first = false;
    };
    (one(parts), ...);
    return out;
}

// Joins every two parts with one blank.
template <class... A>
std::string Sprintln(const A&... parts) {
    std::string out;
    bool first = true;
    auto one = [&](const auto& p) {
        if (!first) out.push_back(' ');
        AppendV(out, p);
        first = false;
    };
    (one(parts), ...);
    return out;
}

// Fills %v, %s and %d with the arguments' "%v" texts; "%%" is a percent sign.
std::string FormatArgs(std::string_view format, const std::vector<std::string>& args);

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
    return FormatArgs(format, std::vector<std::string>{V(args)...});
}

}  // namespace core
