/*
 * Reads the program's arguments into a CommandLine: flag values laid over the given defaults, or
 * an exit status with the text to show. ParseCommandLine walks from left to right until the first
 * non-flag, a "--", an error, or a help or version request; a repeated flag overrides its earlier
 * value. ParseInt reads the port, with UnderscoresOk checking its separators, and Quote prepares
 * rejected values for the error texts.
 */
#include "app/CommandLine.h"

#include <cstdio>
#include <limits>

#include "core/Version.h"

namespace app {

namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

int DigitValue(char c) {
    c = Lower(c);
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    // Larger than any base ParseInt uses, so a character that is no digit fails its d >= base
    // test.
    return 99;
}

// Underscores may only separate digits (a base prefix counts as a digit).
bool UnderscoresOk(std::string_view s) {
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
    // The kind of the previous character: '^' for the start, '0' for a digit or base prefix, '_'
    // for an underscore, '!' for anything else. So "1_000" and "0x_1f" pass, while "_1", "1__0"
    // and "1_" fail.
    char saw = '^';
    std::size_t i = 0;
    bool hex = false;
    if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
        i = 2;
        saw = '0';
        hex = Lower(s[1]) == 'x';
    }
    for (; i < s.size(); ++i) {
        char c = s[i];
        if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
            saw = '0';
            continue;
        }
        if (c == '_') {
            if (saw != '0') return false;
            saw = '_';
            continue;
        }
        if (saw == '_') return false;
        saw = '!';
    }
    return saw != '_';
}

// An integer with an optional sign and base prefix (0x, 0o, 0b, or a leading
// 0 for octal). Error: "parse error" or "value out of range".
std::optional<std::string> ParseInt(std::string_view text, std::int64_t& out) {
    const char* kSyntax = "parse error";
    std::string_view s = text;
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return kSyntax;
    int base = 10;
    if (s[0] == '0') {
        base = 8;
        // A prefix counts only when something follows it: "0x" alone stays octal and fails at the
        // x. "010" gives 8, "08" is a syntax error and "0" is simply 0.
        const char p = s.size() >= 3 ? Lower(s[1]) : '\0';
        const int prefixed = p == 'x' ? 16 : p == 'o' ? 8 : p == 'b' ? 2 : 0;
        if (prefixed != 0) {
            base = prefixed;
            s.remove_prefix(2);
        }
    }
    bool underscores = false;
    unsigned long long value = 0;
    // A negative number may be one larger in magnitude, since the 64-bit minimum is
    // -9223372036854775808 and the maximum 9223372036854775807.
    const unsigned long long limit =
        negative ? static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max()) + 1
                 : static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max());
    bool overflow = false;
    for (char c : s) {
        if (c == '_') {
            underscores = true;
            continue;
        }
        int d = DigitValue(c);
        if (d >= base) return kSyntax;
        // Tested before multiplying, so the product cannot wrap. In base 10 without a minus,
        // 922337203685477580 may still take a 7 but not an 8.
        if (value > (limit - static_cast<unsigned long long>(d)) / static_cast<unsigned long long>(base)) {
            // The loop goes on after an overflow, so a bad character further along is still
            // reported as a syntax error.
            overflow = true;
            continue;
        }
        value = value * static_cast<unsigned long long>(base) + static_cast<unsigned long long>(d);
    }
    // Needs the full text, because the sign and prefix are already cut from s and a prefix may
    // stand before an underscore.
    if (underscores && !UnderscoresOk(text)) return kSyntax;
    if (overflow) return "value out of range";
    // The subtraction is unsigned, so it is well defined even for the minimum, whose magnitude has
    // no positive 64-bit signed form.
    out = negative ? static_cast<std::int64_t>(0 - value) : static_cast<std::int64_t>(value);
    return std::nullopt;
}

// The value in double quotes with backslash escapes, as the error texts show it.
std::string Quote(std::string_view s) {
    std::string out = "\"";
    // Reading the bytes as unsigned keeps those from 0x80 up out of the control character test, so
    // UTF-8 text is copied unchanged.
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\x%02x", c);
                    out += buf;
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out += "\"";
    return out;
}

// A truth value as the flag syntax writes it: 1, t, T, TRUE, true, True and
// 0, f, F, FALSE, false, False.
std::optional<bool> ParseBool(std::string_view s) {
    for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
        if (s == t) return true;
    }
    for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
        if (s == f) return false;
    }
    return std::nullopt;
}

}  // namespace

std::string Usage(std::string_view program, const Flags& defaults) {
    std::string u = "Usage of ";
    u.append(program);
    u += ":\n";
    u += "  -assets string\n"
         "    \tpath to assert directory (default ./assets) (default " +
         Quote(defaults.assets) + ")\n";
    u += "  -data string\n"
         "    \tfolder of the settings files, created when missing (default " +
         Quote(defaults.data) + ")\n";
    u += "  -port int\n"
         "    \tserver port (default " +
         std::to_string(defaults.port) + ")\n";
    u += "  -version\n"
         "    \tprint the version and exit\n";
    return u;
}

CommandLine ParseCommandLine(std::string_view program, const std::vector<std::string>& args,
                             const Flags& defaults) {
    CommandLine cl;
    cl.flags = defaults;
    // Ends parsing with status 2. The usage text is built from the defaults, not from values read
    // so far.
    auto fail = [&](std::string error) {
        cl.exitStatus = 2;
        cl.message = std::move(error) + "\n" + Usage(program, defaults);
        return cl;
    };
    for (std::size_t i = 0; i < args.size();) {
        const std::string& a = args[i];
        if (a.size() < 2 || a[0] != '-') break;  // the first non-flag argument ends the flags
        std::size_t dashes = 1;
        if (a[1] == '-') {
            if (a.size() == 2) break;  // "--"
            dashes = 2;
        }
        std::string name = a.substr(dashes);
        // One dash or two mean the same, but "---port" and "-=5" are refused.
        if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + a);
        ++i;
        std::optional<std::string> value;
        // Only the first "=" splits, so "-data=a=b" gives "a=b". "-port=" carries an empty value,
        // which differs from none: it does not consume the next argument and fails in ParseInt.
        if (auto eq = name.find('=', 1); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
        }
        if (name != "port" && name != "assets" && name != "data") {
            if (name == "h" || name == "help") {
                cl.exitStatus = 0;
                cl.help = true;
                cl.message = Usage(program, defaults);
                return cl;
            }
            if (name == "version") {
                // A boolean flag: given alone, or with a truth value after "=".
                std::optional<bool> on = value ? ParseBool(*value) : true;
                if (!on) return fail("invalid boolean value " + Quote(*value) + " for -version: parse error");
                // "-version=false" is valid and changes nothing; parsing continues with the next
                // argument.
                if (!*on) continue;
                cl.exitStatus = 0;
                cl.output = std::string(core::kProgramName) + " " + core::kVersion + "\n";
                return cl;
            }
            return fail("flag provided but not defined: -" + name);
        }
        if (!value) {
            if (i >= args.size()) return fail("flag needs an argument: -" + name);
            // The next argument is taken whatever it looks like: "-data -port" sets the folder to
            // "-port".
            value = args[i++];
        }
        if (name == "assets" || name == "data") {
            (name == "assets" ? cl.flags.assets : cl.flags.data) = *value;
            continue;
        }
        // ParseInt writes the port only on success, so after an error the field keeps its previous
        // value.
        if (auto err = ParseInt(*value, cl.flags.port)) {
            return fail("invalid value " + Quote(*value) + " for flag -" + name + ": " + *err);
        }
    }
    return cl;
}

}  // namespace app
