// Records and their JSON form. Each record declares its JSON keys once, in
// field order, beside the struct:
//
//   constexpr auto JsonFields(core::json::Tag<TokenData>) {
//       using core::json::Field;
//       return std::tuple{Field{"access_token", &TokenData::AccessToken},
//                         Field{"created_at", &TokenData::CreationTime, core::json::kOmitEmpty}};
//   }
//
// The table drives Encode (members in table order, compact), Decode (unknown
// members ignored, missing or null members leave the field as it is, a wrong
// value type is an error) and the "%v" printer of core/ValueText.h.
// An embedded record is an `Embed<Base>{}` entry, usually first: its members
// are written flat, at the same level.
//
// Supported member types: std::string, bool, integers, double, std::optional<U>,
// std::vector<U>, std::map<std::string, U>, RawJson, Deferred, std::shared_ptr<U> (a
// reference: printed with "&") and nested records.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "core/JsonText.h"
#include "core/Result.h"

namespace core::json {

template <class T>
struct Tag {};

enum Flags : unsigned { kNoFlags = 0, kOmitEmpty = 1 };

template <class C, class M>
struct Field {
    std::string_view key;
    M C::*member;
    unsigned flags = kNoFlags;
};
template <class C, class M>
Field(const char*, M C::*) -> Field<C, M>;
template <class C, class M>
Field(const char*, M C::*, unsigned) -> Field<C, M>;

// Members of the base record `B`, written flat into the derived record.
template <class B>
struct Embed {
    using BaseType = B;
};

// A member kept as its JSON text exactly as it came (a JSON null is the
// text "null"), for values decoded later, and once, by their owner. Empty
// text means "absent" and is written as null.
struct RawJson {
    std::string text;
    bool empty() const { return text.empty(); }
    bool operator==(const RawJson&) const = default;
};

// A member decoded later, and once, by its owner (DecodeDeferred): it is
// kept as the value where it stands in the document it was read from, which
// it keeps alive, so that decoding it parses nothing again. A JSON null is a
// value; a member that was absent holds none and decodes as empty text does.
class Deferred {
public:
    Deferred() = default;
    explicit Deferred(Node n) : node_(n), keep_(n.Keep()) {}
    bool empty() const { return !node_.Valid(); }
    Node node() const { return node_; }
    // The value's text as it came; empty when absent.
    std::string Raw() const { return empty() ? std::string() : node_.Raw(); }

private:
    Node node_;
    std::shared_ptr<const void> keep_;
};

template <class T>
concept Record = requires { JsonFields(Tag<T>{}); };

template <class T>
struct IsOptional : std::false_type {};
template <class U>
struct IsOptional<std::optional<U>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class U, class A>
struct IsVector<std::vector<U, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class U, class C, class A>
struct IsMap<std::map<std::string, U, C, A>> : std::true_type {};
template <class T>
struct IsShared : std::false_type {};
template <class U>
struct IsShared<std::shared_ptr<U>> : std::true_type {};

struct DecodeOptions {
    // Form bodies: text values may fill number and truth-value fields.
    bool scalarsFromText = false;
};

namespace detail {

template <class T>
bool IsEmptyValue(const T& v) {
    if constexpr (std::is_same_v<T, std::string>) return v.empty();
    else if constexpr (std::is_same_v<T, bool>) return !v;
    else if constexpr (std::is_arithmetic_v<T>) return v == T{};
    else if constexpr (IsOptional<T>::value || IsShared<T>::value) return !v;
    else if constexpr (IsVector<T>::value || IsMap<T>::value) return v.empty();
    else if constexpr (std::is_same_v<T, RawJson> || std::is_same_v<T, Deferred>) return v.empty();
    else return false;
}

template <class T>
void Write(Writer& w, const T& v);
template <class T>
void WriteMembers(Writer& w, const T& rec);

template <class T, class Entry>
void WriteEntry(Writer& w, const T& rec, const Entry& e) {
    if constexpr (requires { e.key; e.member; }) {
        const auto& m = rec.*(e.member);
        if ((e.flags & kOmitEmpty) && IsEmptyValue(m)) return;
        w.Key(e.key);
        Write(w, m);
    } else {
        using B = typename Entry::BaseType;
        WriteMembers(w, static_cast<const B&>(rec));
    }
}

template <class T>
void WriteMembers(Writer& w, const T& rec) {
    std::apply([&](const auto&... e) { (WriteEntry(w, rec, e), ...); }, JsonFields(Tag<T>{}));
}

template <class T>
void Write(Writer& w, const T& v) {
    if constexpr (std::is_same_v<T, std::string>) w.String(v);
    else if constexpr (std::is_same_v<T, std::string_view>) w.String(v);
    else if constexpr (std::is_same_v<T, bool>) w.Bool(v);
    else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) w.Int(static_cast<std::int64_t>(v));
    else if constexpr (std::is_integral_v<T>) w.Uint(static_cast<std::uint64_t>(v));
    else if constexpr (std::is_floating_point_v<T>) w.Double(static_cast<double>(v));
    else if constexpr (std::is_same_v<T, RawJson>) w.Raw(v.text);
    else if constexpr (std::is_same_v<T, Deferred>) w.Raw(v.Raw());
    else if constexpr (IsOptional<T>::value || IsShared<T>::value) {
        if (v) Write(w, *v);
        else w.Null();
    } else if constexpr (IsVector<T>::value) {
        w.BeginArray();
        for (const auto& e : v) Write(w, e);
        w.EndArray();
    } else if constexpr (IsMap<T>::value) {
        w.BeginObject();
        for (const auto& [k, e] : v) {
            w.Key(k);
            Write(w, e);
        }
        w.EndObject();
    } else if constexpr (Record<T>) {
        w.BeginObject();
        WriteMembers(w, v);
        w.EndObject();
    } else {
        static_assert(sizeof(T) == 0, "type has no JSON form");
    }
}

Error TypeError(Node n, std::string_view field, std::string_view want);
Error RangeError(Node n, std::string_view field, std::string_view want);
// Parses a decimal integer / number / truth value from text (form bodies).
std::optional<std::int64_t> ParseIntText(std::string_view s);
std::optional<double> ParseDoubleText(std::string_view s);
std::optional<bool> ParseBoolText(std::string_view s);

template <class T>
Status Read(Node n, T& out, std::string_view field, const DecodeOptions& opt);
template <class T>
Status ReadMembers(Node obj, T& rec, const DecodeOptions& opt);

template <class T, class Entry>
Status ReadEntry(Node obj, T& rec, const Entry& e, const DecodeOptions& opt) {
    if constexpr (requires { e.key; e.member; }) {
        Node m = obj.Find(e.key);
        if (!m.Valid()) return Ok();
        return Read(m, rec.*(e.member), e.key, opt);
    } else {
        using B = typename Entry::BaseType;
        return ReadMembers(obj, static_cast<B&>(rec), opt);
    }
}

template <class T>
Status ReadMembers(Node obj, T& rec, const DecodeOptions& opt) {
    Status st;
    std::apply(
        [&](const auto&... e) {
            ((st ? (void)(st = ReadEntry(obj, rec, e, opt)) : (void)0), ...);
        },
        JsonFields(Tag<T>{}));
    return st;
}

template <class T>
Status Read(Node n, T& out, std::string_view field, const DecodeOptions& opt) {
    if constexpr (IsOptional<T>::value) {
        if (n.IsNull()) {
            out.reset();
            return Ok();
        }
        typename T::value_type v{};
        if (out) v = *out;
        auto st = Read(n, v, field, opt);
        if (!st) return st;
        out = std::move(v);
        return Ok();
    } else if constexpr (IsShared<T>::value) {
        if (n.IsNull()) {
            out.reset();
            return Ok();
        }
        auto v = std::make_shared<typename T::element_type>();
        auto st = Read(n, *v, field, opt);
        if (!st) return st;
        out = std::move(v);
        return Ok();
    } else if constexpr (std::is_same_v<T, RawJson>) {
        out.text = n.Raw();  // the bytes as they came, a null included
        return Ok();
    } else if constexpr (std::is_same_v<T, Deferred>) {
        out = Deferred(n);  // a null included
        return Ok();
    } else {
        if (n.IsNull()) return Ok();  // null leaves the field as it is
        Kind k = n.GetKind();
        if constexpr (std::is_same_v<T, std::string>) {
            if (k != Kind::String) return TypeError(n, field, "string");
            out = ValidUtf8(n.AsString());
            return Ok();
        } else if constexpr (std::is_same_v<T, bool>) {
            if (k == Kind::Bool) {
                out = n.AsBool();
                return Ok();
            }
            if (opt.scalarsFromText && k == Kind::String) {
                if (auto b = ParseBoolText(n.AsString())) {
                    out = *b;
                    return Ok();
                }
            }
            return TypeError(n, field, "bool");
        } else if constexpr (std::is_integral_v<T>) {
            using L = std::numeric_limits<T>;
            if (k == Kind::Int) {
                std::int64_t v = n.AsInt();
                if constexpr (std::is_signed_v<T>) {
                    if (v < static_cast<std::int64_t>(L::min()) || v > static_cast<std::int64_t>(L::max()))
                        return RangeError(n, field, "integer");
                } else {
                    if (v < 0 || static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(L::max()))
                        return RangeError(n, field, "integer");
                }
                out = static_cast<T>(v);
                return Ok();
            }
            if (k == Kind::Uint) {
                std::uint64_t v = n.AsUint();
                if (v > static_cast<std::uint64_t>(L::max())) return RangeError(n, field, "integer");
                out = static_cast<T>(v);
                return Ok();
            }
            if (opt.scalarsFromText && k == Kind::String) {
                auto v = ParseIntText(n.AsString());
                if (v && *v >= static_cast<std::int64_t>(L::min()) &&
                    (*v < 0 || static_cast<std::uint64_t>(*v) <= static_cast<std::uint64_t>(L::max()))) {
                    out = static_cast<T>(*v);
                    return Ok();
                }
            }
            return TypeError(n, field, "integer");
        } else if constexpr (std::is_floating_point_v<T>) {
            if (k == Kind::Int || k == Kind::Uint || k == Kind::Double) {
                out = static_cast<T>(n.AsDouble());
                return Ok();
            }
            if (opt.scalarsFromText && k == Kind::String) {
                if (auto v = ParseDoubleText(n.AsString())) {
                    out = static_cast<T>(*v);
                    return Ok();
                }
            }
            return TypeError(n, field, "number");
        } else if constexpr (IsVector<T>::value) {
            if (k != Kind::Array) return TypeError(n, field, "array");
            T v;
            v.resize(n.Size());
            for (std::size_t i = 0; i < n.Size(); ++i) {
                auto st = Read(n.At(i), v[i], field, opt);
                if (!st) return st;
            }
            out = std::move(v);
            return Ok();
        } else if constexpr (IsMap<T>::value) {
            if (k != Kind::Object) return TypeError(n, field, "object");
            T v;
            Status st;
            n.ForEachMember([&](std::string_view key, Node val) {
                if (!st) return;
                typename T::mapped_type e{};
                st = Read(val, e, field, opt);
                if (st) v[std::string(key)] = std::move(e);
            });
            if (!st) return st;
            out = std::move(v);
            return Ok();
        } else if constexpr (Record<T>) {
            if (k != Kind::Object) return TypeError(n, field, "object");
            return ReadMembers(n, out, opt);
        } else {
            static_assert(sizeof(T) == 0, "type has no JSON form");
        }
    }
}

}  // namespace detail

// What Encode reserves: most texts fit, in one allocation and no regrowth.
inline constexpr std::size_t kEncodeReserve = 128;

// Compact JSON text of a value.
template <class T>
std::string Encode(const T& v) {
    std::string out;
    out.reserve(kEncodeReserve);
    Writer w(out);
    detail::Write(w, v);
    return out;
}

// Decodes `text` into `out`, leaving fields whose members are missing as they are.
template <class T>
Status DecodeInto(std::string_view text, T& out, const DecodeOptions& opt = {}) {
    auto doc = Document::Parse(text);
    if (!doc) return doc.error();
    return detail::Read(doc->Root(), out, "", opt);
}

// Decodes a JSON node (for example one member of a larger document).
template <class T>
Status DecodeNode(Node n, T& out, const DecodeOptions& opt = {}) {
    return detail::Read(n, out, "", opt);
}

// Decodes a deferred member as DecodeInto decodes its text: an absent one
// fails as an empty text does.
template <class T>
Status DecodeDeferred(const Deferred& d, T& out, const DecodeOptions& opt = {}) {
    if (d.empty()) return DecodeInto(std::string_view(), out, opt);
    return detail::Read(d.node(), out, "", opt);
}

// Decodes `text` into a default-constructed T.
template <class T>
Result<T> Decode(std::string_view text, const DecodeOptions& opt = {}) {
    T v{};
    auto st = DecodeInto(text, v, opt);
    if (!st) return st.error();
    return v;
}

}  // namespace core::json
