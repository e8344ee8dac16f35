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

private:
    friend class Document;
    explicit Node(const void* v) : v_(v) {}
    const void* v_ = nullptr;
};

// A parsed JSON text. Invalid UTF-8 inside strings is accepted.
class Document {
public:
    Document();
    ~Document();
    Document(Document&&) noexcept;
    Document& operator=(Document&&) noexcept;

    static Result<Document> Parse(std::string_view text);
    Node Root() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace core::json
