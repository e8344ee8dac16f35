/*
 * Builds error texts from errno values and keeps the number as the cause, so callers can compare
 * it without parsing the text.
 */
#include "core/SysError.h"

#include <cctype>
#include <cstring>

namespace core {

std::string ErrnoText(int err) {
    std::string s = std::system_category().message(err);
    // A second capital marks an acronym, which stays: "No such" becomes "no such", "RPC" is left
    // alone.
    if (!s.empty() && s.size() > 1 && std::isupper(static_cast<unsigned char>(s[0])) &&
        !std::isupper(static_cast<unsigned char>(s[1]))) {
        s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
    }
    return s;
}

Error SysError(std::string_view op, std::string_view path, int err) {
    std::string text;
    text.reserve(op.size() + path.size() + 40);
    text.append(op);
    if (!path.empty()) {
        text.push_back(' ');
        text.append(path);
    }
    text.append(": ");
    text.append(ErrnoText(err));
    return Error{std::move(text), std::error_code(err, std::system_category())};
}

}  // namespace core
