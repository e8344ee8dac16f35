/*
 * Builds JSON text and parses it into a tree. Writer and AppendQuoted append to a string, with
 * escaping and commas handled as they go. Document::Parse first scans the text for nesting depth
 * and lone surrogate escapes, then runs Boost.JSON on the calling thread or on a thread with a
 * larger stack. Nodes are plain pointers into the resulting tree and its Impl, so one of the two
 * owners, the Document or the pointer from Keep, must outlive them. Text rebuilds JSON from the
 * tree, while Raw cuts it from the stored source through an index made on first use.
 */
#include "core/JsonText.h"

#include <boost/json.hpp>

#include <pthread.h>

#include <algorithm>
#include <array>
#include <optional>
#include <unordered_map>
#include <vector>

#include <charconv>
#include <cmath>

namespace core::json {

namespace bj = boost::json;

namespace {

const char kHex[] = "0123456789abcdef";

void AppendU(std::string& out, unsigned cp) {
    out += "\\u";
    out += kHex[(cp >> 12) & 0xF];
    out += kHex[(cp >> 8) & 0xF];
    out += kHex[(cp >> 4) & 0xF];
    out += kHex[cp & 0xF];
}

// Length of the valid UTF-8 sequence starting at s[i], or 0 when invalid.
std::size_t Utf8Len(std::string_view s, std::size_t i) {
    // Bytes are compared as unsigned, because a plain char may be signed and would make 0xE2
    // negative.
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned c = b(i);
    std::size_t n = s.size();
    if (c < 0x80) return 1;
    // Lead bytes 0xC0 and 0xC1 are left out because they could only encode ASCII in an overlong
    // form.
    if (c >= 0xC2 && c <= 0xDF) {
        return (i + 1 < n && (b(i + 1) & 0xC0) == 0x80) ? 2 : 0;
    }
    if (c >= 0xE0 && c <= 0xEF) {
        if (i + 2 >= n) return 0;
        unsigned c1 = b(i + 1), c2 = b(i + 2);
        if ((c1 & 0xC0) != 0x80 || (c2 & 0xC0) != 0x80) return 0;
        if (c == 0xE0 && c1 < 0xA0) return 0;   // overlong
        if (c == 0xED && c1 >= 0xA0) return 0;  // surrogates
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (i + 3 >= n) return 0;
        unsigned c1 = b(i + 1), c2 = b(i + 2), c3 = b(i + 3);
        if ((c1 & 0xC0) != 0x80 || (c2 & 0xC0) != 0x80 || (c3 & 0xC0) != 0x80) return 0;
        // Below 0x90 the value would fit in three bytes, so the sequence is overlong.
        if (c == 0xF0 && c1 < 0x90) return 0;
        // From 0x90 on, the value would pass U+10FFFF, the end of Unicode.
        if (c == 0xF4 && c1 >= 0x90) return 0;
        return 4;
    }
    return 0;
}


}  // namespace

// Appends s as a quoted JSON string that is valid UTF-8 even when s is not. Each turn of the loop
// takes either a run of plain bytes or one byte or sequence that needs a decision.
void AppendQuoted(std::string& out, std::string_view s) {
    out.reserve(out.size() + s.size() + 2);
    out.push_back('"');
    // Printable ASCII that needs no escape, the bulk of most texts, goes out in runs.
    static constexpr auto kPlain = [] {
        std::array<bool, 256> t{};
        for (int c = 0x20; c < 0x80; ++c) t[static_cast<std::size_t>(c)] = true;
        // JSON itself requires escapes for the quote and the backslash; the other three are
        // escaped so that the output holds no markup characters from s.
        for (char c : {'"', '\\', '<', '>', '&'}) t[static_cast<unsigned char>(c)] = false;
        return t;
    }();
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t run = i;
        while (run < s.size() && kPlain[static_cast<unsigned char>(s[run])]) ++run;
        if (run > i) {
            out.append(s.data() + i, run - i);
            i = run;
            continue;
        }
        unsigned char c = static_cast<unsigned char>(s[i]);
        // The run above was empty, so an ASCII byte that gets here is one of the five cleared in
        // kPlain.
        if (c >= 0x20 && c < 0x80) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '<': out += "\\u003c"; break;
                case '>': out += "\\u003e"; break;
                case '&': out += "\\u0026"; break;
                default: out.push_back(static_cast<char>(c));
            }
            ++i;
            continue;
        }
        if (c < 0x20) {
            switch (c) {
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                default: AppendU(out, c);
            }
            ++i;
            continue;
        }
        std::size_t len = Utf8Len(s, i);
        if (len == 0) {
            out += "\\ufffd";
            ++i;
            continue;
        }
        // E2 80 A8 and E2 80 A9 are U+2028 and U+2029. JSON allows them raw, but older JavaScript
        // treats them as line ends inside string literals.
        if (len == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
            out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
        } else {
            out.append(s.substr(i, len));
        }
        i += len;
    }
    out.push_back('"');
}

// Scans for the first invalid byte, and copies the input unchanged if there is none. Otherwise the
// good prefix is kept and the repair goes on from that byte, so the prefix is not checked twice.
std::string ValidUtf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t len = static_cast<unsigned char>(s[i]) < 0x80 ? 1 : Utf8Len(s, i);
        if (len == 0) break;
        i += len;
    }
    if (i == s.size()) return std::string(s);
    std::string out(s.substr(0, i));
    while (i < s.size()) {
        std::size_t len = Utf8Len(s, i);
        if (len == 0) {
            // U+FFFD as raw UTF-8 bytes, not as an escape, since the result is plain text. Each
            // bad byte becomes three, so the result can be longer than the input.
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(s.substr(i, len));
            i += len;
        }
    }
    return out;
}

// needComma_ is true when a value has just ended at the current level. For {"a":1,"b":2}, the
// first Key finds it false, Int then sets it, and the second Key writes the comma.
void Writer::Separate() {
    if (needComma_) out_.push_back(',');
    needComma_ = true;
}
void Writer::BeginObject() { Separate(); out_.push_back('{'); needComma_ = false; }
// A closed container is itself a finished value of its parent, so setting the flag is enough and
// no stack of levels is kept. Callers must pair Begin and End themselves.
void Writer::EndObject() { out_.push_back('}'); needComma_ = true; }
void Writer::BeginArray() { Separate(); out_.push_back('['); needComma_ = false; }
void Writer::EndArray() { out_.push_back(']'); needComma_ = true; }
void Writer::Key(std::string_view key) {
    Separate();
    AppendQuoted(out_, key);
    out_.push_back(':');
    // Separate has just set the flag; clearing it keeps a comma from appearing between the colon
    // and the value.
    needComma_ = false;
}
void Writer::String(std::string_view s) { Separate(); AppendQuoted(out_, s); }
void Writer::Int(std::int64_t v) {
    Separate();
    // The longest 64-bit integer text has 20 characters, so the conversion always fits and its
    // error code need not be looked at.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
}
void Writer::Uint(std::uint64_t v) {
    Separate();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
}
void Writer::Double(double v) {
    Separate();
    if (!std::isfinite(v)) {  // JSON has no such numbers
        out_ += "null";
        return;
    }
    // This form of to_chars writes the shortest text that reads back as the same double, at most
    // 24 characters. Whole numbers get no fraction: 5.0 is written as 5 and will parse as an
    // integer.
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
}
void Writer::Bool(bool v) { Separate(); out_ += v ? "true" : "false"; }
void Writer::Null() { Separate(); out_ += "null"; }
// The text goes in verbatim, so it must be one complete JSON value. Empty text becomes null,
// because a key or comma with nothing after it would break the document.
void Writer::Raw(std::string_view text) {
    Separate();
    if (text.empty()) out_ += "null";
    else out_.append(text);
}

namespace {

// Dereferences at once, so callers must rule out null first.
const bj::value& V(const void* p) { return *static_cast<const bj::value*>(p); }

void WriteScalar(std::string& out, const bj::value& v) {
    switch (v.kind()) {
        case bj::kind::null: out += "null"; break;
        case bj::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
        case bj::kind::int64: {
            char buf[24];
            auto r = std::to_chars(buf, buf + sizeof buf, v.get_int64());
            out.append(buf, r.ptr);
            break;
        }
        case bj::kind::uint64: {
            char buf[24];
            auto r = std::to_chars(buf, buf + sizeof buf, v.get_uint64());
            out.append(buf, r.ptr);
            break;
        }
        case bj::kind::double_: {
            // Going through Writer::Double keeps one rule for numbers, including null for
            // non-finite ones.
            std::string tmp;
            Writer w(tmp);
            w.Double(v.get_double());
            out += tmp;
            break;
        }
        case bj::kind::string: {
            const auto& s = v.get_string();
            AppendQuoted(out, std::string_view(s.data(), s.size()));
            break;
        }
        // WriteValue handles containers itself and never passes them here.
        case bj::kind::array:
        case bj::kind::object: break;
    }
}

// Compact text of `root`, walked with a stack of its own so that the
// deepest document costs no more call stack than a flat one.
void WriteValue(std::string& out, const bj::value& root) {
    // An open container and the index of its next child to write.
    struct Frame {
        const bj::value* v;
        std::size_t next;
    };
    std::vector<Frame> stack;
    const bj::value* v = &root;
    for (;;) {
        if (v->is_array() || v->is_object()) {
            out.push_back(v->is_array() ? '[' : '{');
            stack.push_back({v, 0});
        } else {
            WriteScalar(out, *v);
        }
        // From here v is the next value to write, or null while finished containers are being
        // closed. For {"a":[1]}, after the 1 this loop writes ] and then }, and leaves with v
        // still null.
        v = nullptr;
        while (!stack.empty() && !v) {
            Frame& f = stack.back();
            const bool isArray = f.v->is_array();
            const std::size_t size = isArray ? f.v->get_array().size() : f.v->get_object().size();
            if (f.next == size) {
                out.push_back(isArray ? ']' : '}');
                stack.pop_back();
                continue;
            }
            if (f.next > 0) out.push_back(',');
            if (isArray) {
                v = &f.v->get_array()[f.next];
            } else {
                const auto& kv = *(f.v->get_object().begin() + static_cast<std::ptrdiff_t>(f.next));
                AppendQuoted(out, std::string_view(kv.key().data(), kv.key().size()));
                out.push_back(':');
                v = &kv.value();
            }
            // The reference f is still good here: the stack grows only in the next outer turn,
            // after f is out of use.
            ++f.next;
        }
        // No value was found and the stack is empty, so the root is complete. A scalar root gets
        // here in the first turn.
        if (!v) return;
    }
}

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The code unit of the escape "\uXXXX" at s[i], or -1.
long EscapedUnit(std::string_view s, std::size_t i) {
    // The length test also lets callers probe past the end, as Shape does when it looks for the
    // second half of a pair.
    if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
    long u = 0;
    for (std::size_t k = i + 2; k < i + 6; ++k) {
        if (!IsHex(s[k])) return -1;
        // Digits sort below letters in ASCII, and setting bit 0x20 lowers a letter: D becomes d,
        // which gives 13.
        u = u * 16 + (s[k] <= '9' ? s[k] - '0' : (s[k] | 0x20) - 'a' + 10);
    }
    return u;
}

// Document::parse picks the stack by the depth, and the text to feed the parser by the flag.
struct TextShape {
    std::size_t depth = 0;  // deepest nesting of brackets outside strings
    bool loneSurrogates = false;
};

// One pass over the text: how deep it nests, and, when `fixed` is given, a
// copy in which each lone surrogate escape reads \ufffd. The replacement
// has the same length, so positions in the copy are positions in the text.
TextShape Shape(std::string_view s, std::string* fixed) {
    TextShape shape;
    std::size_t depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        // The text has not been checked yet, so a stray closing bracket must not take depth below
        // zero, where it would wrap around.
        if (!inString) {
            if (c == '"') inString = true;
            else if (c == '[' || c == '{') shape.depth = std::max(shape.depth, ++depth);
            else if ((c == ']' || c == '}') && depth > 0) --depth;
            continue;
        }
        if (c == '"') {
            inString = false;
        } else if (c == '\\') {
            const long u = EscapedUnit(s, i);
            if (u < 0xD800 || u > 0xDFFF) {
                i += u < 0 ? 1 : 5;
                continue;
            }
            // Only a high surrogate, D800 to DBFF, can open a pair; a low one met here has nothing
            // before it and is lone.
            const long low = u <= 0xDBFF ? EscapedUnit(s, i + 6) : -1;
            if (low >= 0xDC00 && low <= 0xDFFF) {
                i += 11;  // a proper pair
                continue;
            }
            shape.loneSurrogates = true;
            if (fixed) {
                // The copy is made at the first repair, so `fixed` must come in empty and stays
                // empty when nothing needs changing.
                if (fixed->empty()) fixed->assign(s);
                fixed->replace(i + 2, 4, "fffd");
            }
            i += 5;
        }
    }
    return shape;
}

std::size_t SkipSpace(std::string_view s, std::size_t p) {
    while (p < s.size() && (s[p] == ' ' || s[p] == '\t' || s[p] == '\r' || s[p] == '\n')) ++p;
    return p;
}

// End of the string or other scalar that starts at s[p] (text already parsed).
std::size_t ScalarEnd(std::string_view s, std::size_t p) {
    if (s[p] == '"') {
        for (++p; p < s.size() && s[p] != '"'; ++p) {
            // Steps over the escaped character, so an escaped quote does not end the string. This
            // may pass the end of the text, hence the min below.
            if (s[p] == '\\') ++p;
        }
        return std::min(p + 1, s.size());
    }
    while (p < s.size() && s[p] != ',' && s[p] != ']' && s[p] != '}' && s[p] != ' ' && s[p] != '\t' &&
           s[p] != '\r' && s[p] != '\n')
        ++p;
    return p;
}

// The key of the member whose quoted key spans `quoted`, decoded.
std::string KeyText(std::string_view quoted) {
    // Without a backslash the characters between the quotes are already the key, and no parser is
    // needed.
    if (quoted.find('\\') == std::string_view::npos) return std::string(quoted.substr(1, quoted.size() - 2));
    std::string fixed;
    // The tree was built from text with lone surrogates replaced, so the key needs the same repair
    // to compare equal.
    Shape(quoted, &fixed);
    boost::system::error_code ec;
    bj::value k = bj::parse(fixed.empty() ? quoted : std::string_view(fixed), ec);
    if (ec || !k.is_string()) return {};
    return std::string(k.get_string().data(), k.get_string().size());
}

using Span = std::pair<std::size_t, std::size_t>;  // offset, length
using SpanIndex = std::unordered_map<const bj::value*, Span>;

// Where each value of `root` stands in `text`, the text it was parsed from,
// found by walking the text beside the tree with a stack of its own. Of
// duplicate keys the tree keeps the last: later occurrences overwrite.
SpanIndex IndexSpans(std::string_view text, const bj::value& root) {
    // Spans are keyed by the address of the tree's values, so they hold only while the tree stays
    // where it is. For {"a":[1, 2]} the 1 gets offset 6 and length 1, the array offset 5 and
    // length 6, and the root offset 0 and length 12.
    SpanIndex out;
    struct Frame {
        const bj::value* self;  // the tree's container, or none where the text's has no counterpart
        std::size_t start;
        std::size_t index;
        bool object;
    };
    std::vector<Frame> stack;
    // The tree's value for the member or element that starts at `p`;
    // for an object member, `p` moves from its key to its value.
    auto child = [&](Frame& f, std::size_t& p) -> const bj::value* {
        // An earlier duplicate array may be longer than the one the tree kept; its surplus
        // elements have no counterpart.
        if (!f.object) return f.self && f.index < f.self->get_array().size() ? &f.self->get_array()[f.index] : nullptr;
        const std::size_t keyEnd = ScalarEnd(text, p);
        std::string key = KeyText(text.substr(p, keyEnd - p));
        p = SkipSpace(text, SkipSpace(text, keyEnd) + 1);  // past the colon
        if (!f.self) return nullptr;
        auto it = f.self->get_object().find(key);
        return it == f.self->get_object().end() ? nullptr : &it->value();
    };
    std::size_t p = SkipSpace(text, 0);
    const bj::value* cur = &root;
    while (p < text.size()) {
        const char c = text[p];
        if (c == '{' || c == '[') {
            const bool object = c == '{';
            // The kinds can differ under duplicate keys. In {"a":[1],"a":{}} the tree holds the
            // object, so the array is walked only to get past it.
            const bool same = cur && (object ? cur->is_object() : cur->is_array());
            stack.push_back({same ? cur : nullptr, p, 0, object});
            p = SkipSpace(text, p + 1);
            // An empty container falls through with p on its closing bracket, and the loop below
            // closes it.
            if (p < text.size() && text[p] != (object ? '}' : ']')) {
                cur = child(stack.back(), p);
                continue;
            }
        } else {
            const std::size_t end = ScalarEnd(text, p);
            if (cur) out[cur] = {p, end - p};
            p = SkipSpace(text, end);
        }
        // After a value: the next member or element, or the ends of containers.
        cur = nullptr;
        // The text has parsed, so p stands on a comma or on the closing bracket of the innermost
        // container. One scalar may end several containers in a row.
        while (!stack.empty() && p < text.size()) {
            Frame& f = stack.back();
            if (text[p] == ',') {
                p = SkipSpace(text, p + 1);
                ++f.index;
                cur = child(f, p);
                break;
            }
            // A container's length is known only at its closing bracket, which the span includes.
            if (f.self) out[f.self] = {f.start, p + 1 - f.start};
            stack.pop_back();
            p = SkipSpace(text, p + 1);
        }
        if (stack.empty()) break;
    }
    return out;
}

}  // namespace

// Needs a node that holds a value; KindName checks for that before it calls this.
Kind Node::GetKind() const {
    switch (V(v_).kind()) {
        case bj::kind::null: return Kind::Null;
        case bj::kind::bool_: return Kind::Bool;
        case bj::kind::int64: return Kind::Int;
        case bj::kind::uint64: return Kind::Uint;
        case bj::kind::double_: return Kind::Double;
        case bj::kind::string: return Kind::String;
        case bj::kind::array: return Kind::Array;
        case bj::kind::object: return Kind::Object;
    }
    return Kind::Null;
}

const char* Node::KindName() const {
    if (!v_) return "null";
    switch (GetKind()) {
        case Kind::Null: return "null";
        case Kind::Bool: return "bool";
        case Kind::Int:
        case Kind::Uint:
        case Kind::Double: return "number";
        case Kind::String: return "string";
        case Kind::Array: return "array";
        case Kind::Object: return "object";
    }
    return "null";
}

// The view points into the tree and lives no longer than it. These As getters do not convert,
// apart from AsDouble, so the caller checks the kind first.
std::string_view Node::AsString() const {
    const auto& s = V(v_).get_string();
    return {s.data(), s.size()};
}
bool Node::AsBool() const { return V(v_).get_bool(); }
std::int64_t Node::AsInt() const { return V(v_).get_int64(); }
// Boost uses the unsigned kind for integers too large for int64, such as 9223372036854775808;
// smaller ones are read with AsInt.
std::uint64_t Node::AsUint() const { return V(v_).get_uint64(); }
// Takes all three number kinds. Integers beyond 2^53 may be rounded: 9007199254740993 comes back
// as 9007199254740992.
double Node::AsDouble() const {
    const auto& v = V(v_);
    if (v.is_int64()) return static_cast<double>(v.get_int64());
    if (v.is_uint64()) return static_cast<double>(v.get_uint64());
    return v.get_double();
}

// A missing key, a non-object and an empty node all give an empty node, so lookups can be chained
// without a check at each step.
Node Node::Find(std::string_view key) const {
    if (!v_ || !V(v_).is_object()) return Node{};
    const auto& o = V(v_).get_object();
    auto it = o.find(bj::string_view(key.data(), key.size()));
    if (it == o.end()) return Node{};
    return at(&it->value());
}

void Node::ForEachMember(const std::function<void(std::string_view, Node)>& fn) const {
    if (!v_ || !V(v_).is_object()) return;
    for (const auto& kv : V(v_).get_object()) {
        fn(std::string_view(kv.key().data(), kv.key().size()), at(&kv.value()));
    }
}

// Counts array elements only; an object gives 0 however many members it has.
std::size_t Node::Size() const {
    if (!v_ || !V(v_).is_array()) return 0;
    return V(v_).get_array().size();
}

Node Node::At(std::size_t i) const {
    if (!v_ || !V(v_).is_array() || i >= V(v_).get_array().size()) return Node{};
    return at(&V(v_).get_array()[i]);
}

// Rebuilt from the tree, so spacing and number spelling are lost: [1.0, 2] comes out as [1,2],
// where Raw keeps it as written.
std::string Node::Text() const {
    std::string out;
    if (!v_) return "null";
    WriteValue(out, V(v_));
    return out;
}


// Nodes hold the address of this object and of values under root, so it stays in one place on the
// heap and root must not change after parsing.
struct Document::Impl : std::enable_shared_from_this<Document::Impl> {
    bj::monotonic_resource memory;  // every value of the tree; freed at once, with no walk over the tree
    bj::value root;
    std::string source;  // the parsed text, for Raw
    // Filled by the first Raw call, so documents that never need raw text are spared the second
    // walk.
    mutable std::optional<SpanIndex> spans;

    const SpanIndex& Spans() const {
        if (!spans) spans = IndexSpans(source, root);
        return *spans;
    }
};

// Looks the value up by address and copies its part of the source, spacing and escapes included.
// The first call on a document walks its whole text; a node without a document or a span falls
// back to Text.
std::string Node::Raw() const {
    if (!v_) return "null";
    if (doc_) {
        const auto& spans = static_cast<const Document::Impl*>(doc_)->Spans();
        if (auto it = spans.find(&V(v_)); it != spans.end()) {
            return static_cast<const Document::Impl*>(doc_)->source.substr(it->second.first, it->second.second);
        }
    }
    return Text();
}

// The returned pointer shares ownership of the Impl, so the node stays usable after its Document
// is gone. It works because Document creates the Impl with make_shared.
std::shared_ptr<const void> Node::Keep() const {
    if (!v_ || !doc_) return nullptr;
    return static_cast<const Document::Impl*>(doc_)->shared_from_this();
}

Document::Document() : impl_(std::make_shared<Impl>()) {}
Document::~Document() = default;
// Only the pointer to the Impl moves, so nodes taken before the move still point at the same tree.
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;

namespace {

// Nesting that any thread's stack takes (the parser recurses once per level,
// some 100 bytes); deeper texts are parsed on a thread of their own.
constexpr std::size_t kInlineDepth = 500;
// 16 MiB. It has to suffice for kMaxDepth levels, so the two must be raised together.
constexpr std::size_t kDeepStackBytes = std::size_t{16} << 20;

// Runs `fn` on a fresh thread with a stack for kMaxDepth levels and waits
// for it; false when no such thread can be had.
template <class Fn>
bool OnDeepStack(Fn& fn) {
    // pthreads is used directly because std::thread offers no way to set the stack size.
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_t t;
    bool ok = pthread_attr_setstacksize(&attr, kDeepStackBytes) == 0 &&
              pthread_create(
                  &t, &attr,
                  [](void* f) -> void* {
                      (*static_cast<Fn*>(f))();
                      return nullptr;
                  },
                  &fn) == 0;
    pthread_attr_destroy(&attr);
    // `fn` lives in the caller's frame and is passed by address, so the thread must end before
    // this returns. The join also makes its writes visible to the caller.
    if (ok) pthread_join(t, nullptr);
    return ok;
}

}  // namespace

Result<Document> Document::Parse(std::string_view text) { return parse(text, false); }
Result<Document> Document::ParseFirst(std::string_view text) { return parse(text, true); }

// Scans the text, parses it into a new document, then keeps the source for Raw. With firstOnly,
// text after the first value is left unread instead of being an error.
Result<Document> Document::parse(std::string_view text, bool firstOnly) {
    std::string fixed;
    // The depth must be known before parsing, since it decides which stack the parser runs on.
    const TextShape shape = Shape(text, &fixed);
    const std::string_view input = shape.loneSurrogates ? std::string_view(fixed) : text;

    Document d;
    boost::system::error_code ec;
    std::size_t used = 0;
    auto run = [&] {
        bj::parse_options opt;
        // Malformed bytes inside strings are let through here; AppendQuoted replaces them when the
        // value is written out.
        opt.allow_invalid_utf8 = true;
        opt.max_depth = kMaxDepth;
        bj::stream_parser p(bj::storage_ptr(), opt);
        p.reset(&d.impl_->memory);
        // write_some stops after one value and reports how much it took, whereas write treats
        // anything but white space after the value as an error.
        if (firstOnly) {
            used = p.write_some(input.data(), input.size(), ec);
        } else {
            used = p.write(input.data(), input.size(), ec);
        }
        // A bare number such as 12 could still go on, so the parser is not done until told that
        // the input has ended. For a cut-off text such as [1 this call reports the error.
        if (!ec && !p.done()) p.finish(ec);
        if (!ec) d.impl_->root = p.release();
    };
    // If the larger stack cannot be had, the text is refused as too deep rather than parsed on a
    // stack that may not hold it.
    if (shape.depth <= kInlineDepth) run();
    else if (!OnDeepStack(run)) ec = bj::error::too_deep;

    if (ec) {
        // Empty or blank text gets the same message as truncated text.
        if (ec == bj::error::incomplete || text.find_first_not_of(" \t\r\n") == std::string_view::npos)
            return Error{"unexpected end of JSON input"};
        return Error{"invalid JSON: " + ec.message()};
    }
    // Stores the original text, not the repaired copy, so Raw returns escapes as they were
    // written. Offsets agree because the repair keeps the length.
    d.impl_->source.assign(text.substr(0, used));
    return d;
}

// The node gets bare pointers and does not keep the document alive; Keep does that.
Node Document::Root() const { return Node{&impl_->root, impl_.get()}; }

}  // namespace core::json
