// Internal to the HTTP layer: the text helpers of HTTP (ASCII letter case,
// percent-decoding, header value lists).
#pragma once

#include <cstring>
#include <string>
#include <string_view>

namespace httpfw {

// ASCII letter case only, as HTTP compares methods, paths and header names;
// inline because route matching does this for every layer of every request.
inline char FoldAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Writes pieces one after the other into memory made ready for them (a
// string resized to their total size first).
class InPlace {
public:
    explicit InPlace(char* at) : at_(at) {}
    void Put(std::string_view piece) {
        if (piece.empty()) return;  // an empty view may have no data at all
        std::memcpy(at_, piece.data(), piece.size());
        at_ += piece.size();
    }
    void Pad(std::size_t count) {
        std::memset(at_, ' ', count);
        at_ += count;
    }

private:
    char* at_;
};

// Lower-cased copy (ASCII).
std::string ToLower(std::string_view s);
bool IEquals(std::string_view a, std::string_view b);
// Without leading and trailing blanks and tabs.
std::string_view Trim(std::string_view s);
// Percent-decoding; `plusIsSpace` for query and form values.
std::string PercentDecode(std::string_view s, bool plusIsSpace);
// Calls fn(item) for each item of a comma-separated header value, trimmed,
// until it returns false; true when it went through them all.
template <class Fn>
bool AllHeaderItems(std::string_view value, Fn&& fn) {
    while (!value.empty()) {
        std::size_t comma = value.find(',');
        if (!fn(Trim(value.substr(0, comma)))) return false;
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return true;
}
// Does a comma-separated header value list `token` (without letter case)?
bool HeaderListHas(std::string_view value, std::string_view token);

// Calls fn(key, value) for each "key=value" item of a query string or a
// URL-encoded form, both percent-decoded ("+" is a space); empty items are
// skipped and a key without "=" has an empty value.
template <class Fn>
void ForEachFormPair(std::string_view s, Fn&& fn) {
    while (!s.empty()) {
        std::size_t amp = s.find('&');
        std::string_view item = s.substr(0, amp);
        if (!item.empty()) {
            std::size_t eq = item.find('=');
            fn(PercentDecode(item.substr(0, eq), true),
               eq == std::string_view::npos ? std::string() : PercentDecode(item.substr(eq + 1), true));
        }
        if (amp == std::string_view::npos) break;
        s.remove_prefix(amp + 1);
    }
}

}  // namespace httpfw
