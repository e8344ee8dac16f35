// Mailbox syntax of Internet messages: exactly one mailbox, either a bare
// address (local-part@domain) or a display name followed by the address in angle
// brackets (name-addr), with comments, quoted strings and folding white space.
// UTF-8 is accepted wherever printable ASCII is (internationalised mail).
#include <string>
#include <string_view>

#include "account/Mailbox.h"

namespace account {

namespace {

class MailboxParser {
public:
    explicit MailboxParser(std::string_view s) : s_(s) {}

    bool Parse(std::string* domain) {
        // A bare address first, then a display name with an angle address.
        p_ = 0;
        std::string d;
        if (addrSpec(d) && cfws() && atEnd()) {
            if (domain) *domain = d;
            return true;
        }
        p_ = 0;
        d.clear();
        if (nameAddr(d) && atEnd()) {
            if (domain) *domain = d;
            return true;
        }
        return false;
    }

private:
    bool atEnd() const { return p_ >= s_.size(); }
    unsigned char at(std::size_t i) const { return i < s_.size() ? static_cast<unsigned char>(s_[i]) : 0; }
    bool isWsp(std::size_t i) const { return i < s_.size() && (s_[i] == ' ' || s_[i] == '\t'); }

    static bool isAtext(unsigned char c) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c >= 0x80) return true;
        return std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) != std::string_view::npos;
    }
    static bool isQtext(unsigned char c) { return c == 33 || (c >= 35 && c <= 91) || (c >= 93 && c <= 126) || c >= 0x80; }
    static bool isCtext(unsigned char c) { return (c >= 33 && c <= 39) || (c >= 42 && c <= 91) || (c >= 93 && c <= 126) || c >= 0x80; }
    static bool isDtext(unsigned char c) { return (c >= 33 && c <= 90) || (c >= 94 && c <= 126) || c >= 0x80; }
    static bool isVchar(unsigned char c) { return (c >= 0x21 && c <= 0x7e) || c >= 0x80; }

    // Folding white space: runs of blanks, each line break followed by a blank.
    void fws() {
        for (;;) {
            while (isWsp(p_)) ++p_;
            if (at(p_) == '\r' && at(p_ + 1) == '\n' && isWsp(p_ + 2)) {
                p_ += 2;
                continue;
            }
            return;
        }
    }

    bool quotedPair() {
        if (at(p_) != '\\') return false;
        if (!(isVchar(at(p_ + 1)) || isWsp(p_ + 1))) return false;
        p_ += 2;
        return true;
    }

    // "(" *([FWS] ccontent) [FWS] ")", comments nest.
    bool comment(int depth = 0) {
        if (at(p_) != '(' || depth > 100) return false;
        ++p_;
        for (;;) {
            fws();
            if (atEnd()) return false;
            unsigned char c = at(p_);
            if (c == ')') {
                ++p_;
                return true;
            }
            if (c == '(') {
                if (!comment(depth + 1)) return false;
            } else if (c == '\\') {
                if (!quotedPair()) return false;
            } else if (isCtext(c)) {
                ++p_;
            } else {
                return false;
            }
        }
    }

    // Optional comments and folding white space; false only for a broken comment.
    bool cfws() {
        for (;;) {
            fws();
            if (at(p_) != '(') return true;
            if (!comment()) return false;
        }
    }

    bool dotAtomText(std::string& out) {
        std::size_t start = p_;
        for (;;) {
            std::size_t run = p_;
            while (!atEnd() && isAtext(at(p_))) ++p_;
            if (p_ == run) return false;  // empty run: leading, trailing or double dot
            if (at(p_) != '.') break;
            ++p_;
        }
        out.append(s_.substr(start, p_ - start));
        return true;
    }

    // DQUOTE *([FWS] qcontent) [FWS] DQUOTE, kept with its quotes.
    bool quotedString(std::string& out) {
        if (at(p_) != '"') return false;
        std::size_t start = p_;
        ++p_;
        for (;;) {
            fws();
            if (atEnd()) return false;
            unsigned char c = at(p_);
            if (c == '"') {
                ++p_;
                out.append(s_.substr(start, p_ - start));
                return true;
            }
            if (c == '\\') {
                if (!quotedPair()) return false;
            } else if (isQtext(c)) {
                ++p_;
            } else {
                return false;
            }
        }
    }

    bool localPart(std::string& out) {
        if (!cfws()) return false;
        bool ok = at(p_) == '"' ? quotedString(out) : dotAtomText(out);
        return ok && cfws();
    }

    bool domainPart(std::string& out) {
        if (!cfws()) return false;
        if (at(p_) == '[') {
            std::size_t start = p_;
            ++p_;
            for (;;) {
                fws();
                if (atEnd()) return false;
                unsigned char c = at(p_);
                if (c == ']') {
                    ++p_;
                    break;
                }
                if (!isDtext(c)) return false;
                ++p_;
            }
            out.append(s_.substr(start, p_ - start));
        } else if (!dotAtomText(out)) {
            return false;
        }
        return cfws();
    }

    bool addrSpec(std::string& domain) {
        std::string local;
        if (!localPart(local)) return false;
        if (at(p_) != '@') return false;
        ++p_;
        return domainPart(domain);
    }

    // One word of a display name: an atom or a quoted string with CFWS around.
    bool word() {
        if (!cfws()) return false;
        std::string ignored;
        if (at(p_) == '"') {
            if (!quotedString(ignored)) return false;
        } else {
            std::size_t start = p_;
            while (!atEnd() && isAtext(at(p_))) ++p_;
            if (p_ == start) return false;
        }
        return cfws();
    }

    // [display-name] [CFWS] "<" local-part@domain ">" [CFWS]; a display name is one or
    // more words, later ones possibly dots (as in "John Q. Public").
    bool nameAddr(std::string& domain) {
        std::size_t save = p_;
        if (word()) {
            for (;;) {
                save = p_;
                if (at(p_) == '.') {
                    ++p_;
                    if (!cfws()) return false;
                    continue;
                }
                if (!word()) {
                    p_ = save;
                    break;
                }
            }
        } else {
            p_ = save;
        }
        if (!cfws()) return false;
        if (at(p_) != '<') return false;
        ++p_;
        if (!addrSpec(domain)) return false;
        if (at(p_) != '>') return false;
        ++p_;
        return cfws();
    }

    std::string_view s_;
    std::size_t p_ = 0;
};

}  // namespace

bool ParseMailbox(std::string_view text, std::string* domain) {
    return MailboxParser(text).Parse(domain);
}

}  // namespace account
