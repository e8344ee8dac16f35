#include "core/JsonText.h"

#include <boost/json.hpp>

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
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned c = b(i);
    std::size_t n = s.size();
    if (c < 0x80) return 1;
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
        if (c == 0xF0 && c1 < 0x90) return 0;
        if (c == 0xF4 && c1 >= 0x90) return 0;
        return 4;
    }
    return 0;
}

void WriteValue(std::string& out, const bj::value& v);

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
    out.reserve(out.size() + s.size() + 2);
    out.push_back('"');
    std::size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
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

void Writer::Separate() {
    if (needComma_) out_.push_back(',');
    needComma_ = true;
}
void Writer::BeginObject() { Separate(); out_.push_back('{'); needComma_ = false; }
void Writer::EndObject() { out_.push_back('}'); needComma_ = true; }
void Writer::BeginArray() { Separate(); out_.push_back('['); needComma_ = false; }
void Writer::EndArray() { out_.push_back(']'); needComma_ = true; }
void Writer::Key(std::string_view key) {
    Separate();
    AppendQuoted(out_, key);
    out_.push_back(':');
    needComma_ = false;
}
void Writer::String(std::string_view s) { Separate(); AppendQuoted(out_, s); }
void Writer::Int(std::int64_t v) {
    Separate();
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
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
}
void Writer::Bool(bool v) { Separate(); out_ += v ? "true" : "false"; }
void Writer::Null() { Separate(); out_ += "null"; }
void Writer::Raw(std::string_view text) {
    Separate();
    if (text.empty()) out_ += "null";
    else out_.append(text);
}

namespace {

void WriteValue(std::string& out, const bj::value& v) {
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
        case bj::kind::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& e : v.get_array()) {
                if (!first) out.push_back(',');
                first = false;
                WriteValue(out, e);
            }
            out.push_back(']');
            break;
        }
        case bj::kind::object: {
            out.push_back('{');
            bool first = true;
            for (const auto& kv : v.get_object()) {
                if (!first) out.push_back(',');
                first = false;
                AppendQuoted(out, std::string_view(kv.key().data(), kv.key().size()));
                out.push_back(':');
                WriteValue(out, kv.value());
            }
            out.push_back('}');
            break;
        }
    }
}

const bj::value& V(const void* p) { return *static_cast<const bj::value*>(p); }

}  // namespace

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

std::string_view Node::AsString() const {
    const auto& s = V(v_).get_string();
    return {s.data(), s.size()};
}
bool Node::AsBool() const { return V(v_).get_bool(); }
std::int64_t Node::AsInt() const { return V(v_).get_int64(); }
std::uint64_t Node::AsUint() const { return V(v_).get_uint64(); }
double Node::AsDouble() const {
    const auto& v = V(v_);
    if (v.is_int64()) return static_cast<double>(v.get_int64());
    if (v.is_uint64()) return static_cast<double>(v.get_uint64());
    return v.get_double();
}

Node Node::Find(std::string_view key) const {
    if (!v_ || !V(v_).is_object()) return Node{};
    const auto& o = V(v_).get_object();
    auto it = o.find(bj::string_view(key.data(), key.size()));
    if (it == o.end()) return Node{};
    return Node{&it->value()};
}

void Node::ForEachMember(const std::function<void(std::string_view, Node)>& fn) const {
    if (!v_ || !V(v_).is_object()) return;
    for (const auto& kv : V(v_).get_object()) {
        fn(std::string_view(kv.key().data(), kv.key().size()), Node{&kv.value()});
    }
}

std::size_t Node::Size() const {
    if (!v_ || !V(v_).is_array()) return 0;
    return V(v_).get_array().size();
}

Node Node::At(std::size_t i) const {
    if (!v_ || !V(v_).is_array() || i >= V(v_).get_array().size()) return Node{};
    return Node{&V(v_).get_array()[i]};
}

std::string Node::Text() const {
    std::string out;
    if (!v_) return "null";
    WriteValue(out, V(v_));
    return out;
}

struct Document::Impl {
    bj::value root;
};

Document::Document() : impl_(std::make_unique<Impl>()) {}
Document::~Document() = default;
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;

Result<Document> Document::Parse(std::string_view text) {
    bj::parse_options opt;
    opt.allow_invalid_utf8 = true;
    opt.max_depth = 64;
    boost::system::error_code ec;
    bj::value v = bj::parse(bj::string_view(text.data(), text.size()), ec, {}, opt);
    if (ec) {
        if (ec == bj::error::incomplete) {
            return Error{"unexpected end of JSON input"};
        }
        bool allSpace = text.find_first_not_of(" \t\r\n") == std::string_view::npos;
        if (allSpace) return Error{"unexpected end of JSON input"};
        return Error{"invalid JSON: " + ec.message()};
    }
    Document d;
    d.impl_->root = std::move(v);
    return d;
}

Node Document::Root() const { return Node{&impl_->root}; }

}  // namespace core::json
