/*
 * Fills placeholders from left to right with texts already rendered by Sprintf, so the verb letter
 * does not affect an argument's form.
 */
#include "core/ValueText.h"

namespace core {

std::string FormatArgs(std::string_view format, const std::vector<std::string>& args) {
    std::string out;
    out.reserve(format.size() + 32);
    std::size_t next = 0;
    for (std::size_t i = 0; i < format.size(); ++i) {
        char c = format[i];
        if (c != '%' || i + 1 >= format.size()) {
            out.push_back(c);
            continue;
        }
        char verb = format[i + 1];
        ++i;
        if (verb == '%') {
            out.push_back('%');
            continue;
        }
        // With no argument left, "%d" yields "%!d(MISSING)"; surplus arguments are ignored.
        if (next < args.size()) {
            out.append(args[next++]);
        } else {
            out.append("%!");
            out.push_back(verb);
            out.append("(MISSING)");
        }
    }
    return out;
}

}  // namespace core
