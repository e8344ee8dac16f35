// Low-level JSON text: a compact writer and a parsed, read-only document.
// No Boost type appears here; the parser lives in JsonText.cpp.
//
// The writer escapes "<", ">", "&", U+2028 and U+2029 inside strings, writes
// control characters as escapes and replaces invalid UTF-8 with U+FFFD, so its
// output is safe to embed in HTML and always valid JSON.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/Result.h"

namespace core::json {

// Appends one compact JSON value at a time to `out`, keeping track of commas.
class Writer {
public:
    explicit Writer(std::string& out) : out_(out) {}

    void BeginObject();
    void EndObject();
    void BeginArray();
    void EndArray();
    void Key(std::string_view key);
    void String(std::string_view s);
    void Int(std::int64_t v);
    void Uint(std::uint64_t v);
    void Double(double v);
    void Bool(bool v);
    void Null();
    // Already-encoded JSON text, written as is (an empty text writes null).
    void Raw(std::string_view text);

private:
    void Separate();
    std::string& out_;
    bool needComma_ = false;
};

// Appends `s` as a quoted JSON string with the escapes described above.
void AppendQuoted(std::string& out, std::string_view s);

// `s` with each byte that begins no valid UTF-8 sequence replaced by U+FFFD,
// as decoded strings read.
std::string ValidUtf8(std::string_view s);

enum class Kind { Null, Bool, Int, Uint, Double, String, Array, Object };

// A read-only view of one value inside a Document. Cheap to copy; valid while
// the Document lives.
class Node {
public:
    Node() = default;
    bool Valid() const { return v_ != nullptr; }
    Kind GetKind() const;
    bool IsNull() const { return !v_ || GetKind() == Kind::Null; }
    const char* KindName() const;  // "string", "number", "bool", "array", "object", "null"

    std::string_view AsString() const;   // only when Kind::String
    bool AsBool() const;                 // only when Kind::Bool
    std::int64_t AsInt() const;          // only when Kind::Int
    std::uint64_t AsUint() const;        // only when Kind::Uint
    double AsDouble() const;             // any number kind

    // Objects: the member with this key, or an invalid Node.
    Node Find(std::string_view key) const;
    // Objects: every member in document order.
    void ForEachMember(const std::function<void(std::string_view, Node)>& fn) const;
    // Arrays.
    std::size_t Size() const;
    Node At(std::size_t i) const;

    // This value as compact JSON text (with the writer's escapes).
    std::string Text() const;
    // This value's text exactly as it stands in the parsed document, for
    // values decoded later by their owner ("null" for an invalid Node).
    std::string Raw() const;
    // Shares the ownership of this value's document, so that the Node stays
    // valid as long as the result is kept (empty for an invalid Node).
    std::shared_ptr<const void> Keep() const;

private:
    friend class Document;
    Node(const void* v, const void* doc) : v_(v), doc_(doc) {}
    Node at(const void* v) const { return Node{v, doc_}; }
    const void* v_ = nullptr;
    const void* doc_ = nullptr;
};

// A parsed JSON text, read by the same rules wherever it comes from (peers'
// answers, API bodies, WebSocket messages, settings files):
// - invalid UTF-8 inside strings is accepted (the writer turns it into U+FFFD);
// - a lone UTF-16 surrogate escape ("\ud83d" without its pair) decodes to U+FFFD;
// - values nest up to kMaxDepth levels, as deep as the peers' own decoders go.
// A Document and its Nodes are used by one thread at a time.
class Document {
public:
    static constexpr std::size_t kMaxDepth = 10000;

    Document();
    ~Document();
    Document(Document&&) noexcept;
    Document& operator=(Document&&) noexcept;

    // The whole text must be one JSON value (white space around it allowed).
    static Result<Document> Parse(std::string_view text);
    // Reads a body as a stream: its first JSON value counts, what follows is ignored.
    static Result<Document> ParseFirst(std::string_view text);
    Node Root() const;

private:
    friend class Node;
    struct Impl;
    static Result<Document> parse(std::string_view text, bool firstOnly);
    std::shared_ptr<Impl> impl_;  // shared by the Nodes that are kept (Node::Keep)
};

}  // namespace core::json
