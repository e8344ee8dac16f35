/*
 * Holds the non-template half of the JSON decoder: the error texts, and the parsers that the Read
 * template calls for form values sent as text. The parsers return nothing on bad input, and Read
 * then reports a type error.
 */
#include "core/Json.h"

#include <charconv>
#include <cstdlib>

namespace core::json::detail {

namespace {
std::string Describe(Node n) {
    return n.KindName();
}
std::string Where(std::string_view field) {
    // The top-level value is decoded with an empty field name.
    if (field.empty()) return "value";
    return "field \"" + std::string(field) + "\"";
}
}  // namespace

Error TypeError(Node n, std::string_view field, std::string_view want) {
    return Error{"json: cannot unmarshal " + Describe(n) + " into " + Where(field) + " of type " +
                 std::string(want)};
}

Error RangeError(Node n, std::string_view field, std::string_view want) {
    return Error{"json: cannot unmarshal number " + n.Text() + " into " + Where(field) + " of type " +
                 std::string(want)};
}

std::optional<std::int64_t> ParseIntText(std::string_view s) {
    std::int64_t v = 0;
    if (s.empty()) return std::nullopt;
    const char* b = s.data();
    // from_chars accepts a minus sign but no plus, so "+5" is parsed from the 5.
    if (*b == '+') ++b;
    auto r = std::from_chars(b, s.data() + s.size(), v);
    // Refuses overflow and leftovers alike: "12x" stops before the x.
    if (r.ec != std::errc{} || r.ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

std::optional<double> ParseDoubleText(std::string_view s) {
    if (s.empty()) return std::nullopt;
    // strtod needs a terminated string, which a view does not promise.
    std::string tmp(s);
    char* end = nullptr;
    double v = std::strtod(tmp.c_str(), &end);
    if (end != tmp.c_str() + tmp.size()) return std::nullopt;
    return v;
}

std::optional<bool> ParseBoolText(std::string_view s) {
    if (s == "true" || s == "1" || s == "on" || s == "TRUE" || s == "True") return true;
    // Empty text reads as false, whereas the number parsers refuse it.
    if (s == "false" || s == "0" || s == "off" || s == "FALSE" || s == "False" || s.empty()) return false;
    return std::nullopt;
}

}  // namespace core::json::detail
