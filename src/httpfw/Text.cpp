// The text helpers of HTTP.
#include "httpfw/Text.h"

#include "httpfw/Http.h"

namespace httpfw {

namespace {

// Gives 0 to 15 for a hex digit in either letter case, and -1 for any other character, so callers
// must test the sign before using the value.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string ToLower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = FoldAscii(c);
    return out;
}

bool IEquals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
    }
    return true;
}

// The result is a view into the caller's characters, so it must not outlive them; input of blanks
// only gives an empty view.
std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::string PercentDecode(std::string_view s, bool plusIsSpace) {
    // Most paths and values have nothing to decode: copied whole.
    std::size_t first = plusIsSpace ? s.find_first_of("%+") : s.find('%');
    if (first == std::string_view::npos) return std::string(s);
    std::string out;
    out.reserve(s.size());
    out.append(s.substr(0, first));
    for (std::size_t i = first; i < s.size(); ++i) {
        char c = s[i];
        // Both digits must lie inside the view: "%41" passes with i = 0 since 2 < 3, while a
        // cut-off "%4" is copied as it stands, as is "%zz".
        if (c == '%' && i + 2 < s.size()) {
            int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                // "%2F" gives 2 * 16 + 15 = 47, a slash. Decoded bytes are not looked at again, so
                // "%2541" becomes "%41" and "%2B" stays a plus even with plusIsSpace.
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        if (c == '+' && plusIsSpace) c = ' ';
        out.push_back(c);
    }
    return out;
}

bool HeaderListHas(std::string_view value, std::string_view token) {
    // The callback returns false on a match, which ends the walk early, hence the negation; an
    // empty list gives false.
    return !AllHeaderItems(value, [&](std::string_view item) { return !IEquals(item, token); });
}

std::string HtmlEscape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&#34;"; break;
            case '\'': out += "&#39;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

}  // namespace httpfw
