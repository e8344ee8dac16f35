/*
 * Pins down the JSON encoder, the decoder, access to raw text and the printing of values, using
 * small records whose keys come from hand-written field tables. Encode writes members in table
 * order, and Decode fills those whose keys it meets. Most tests loop over a list of inputs and
 * wanted results, with SCOPED_TRACE naming the case that failed. The nesting test parses on a
 * thread with a small stack, so that deep recursion would show.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <map>
#include <optional>
#include <string>
#include <functional>
#include <vector>

#include "core/Json.h"
#include "core/ValueText.h"

namespace {

struct Inner {
    std::string Name;
    std::int64_t Count = 0;
};
// Found by argument-dependent lookup through the type inside Tag, so it has to stay in the same
// namespace as Inner. The keys come from this table, not from the member names.
constexpr auto JsonFields(core::json::Tag<Inner>) {
    using core::json::Field;
    return std::tuple{Field{"name", &Inner::Name}, Field{"count", &Inner::Count}};
}

struct Base {
    std::string A;
};
constexpr auto JsonFields(core::json::Tag<Base>) {
    return std::tuple{core::json::Field{"a", &Base::A}};
}

// Gathers the shapes the tests need: an inherited member, an optional, a flag, a list of records,
// a map, a string that may be omitted and a plain int.
struct Outer : Base {
    std::optional<std::string> Token;
    bool Flag = false;
    std::vector<Inner> Items;
    std::map<std::string, std::int64_t> Counts;
    std::string Note;
    // Narrower than Count on common platforms, which lets a number be valid JSON and still out of
    // range.
    int Small = 0;
};
constexpr auto JsonFields(core::json::Tag<Outer>) {
    using core::json::Field;
    // Embed writes Base's fields straight into this object, giving "a" beside "token" rather than
    // a nested object; its place here puts "a" first.
    return std::tuple{core::json::Embed<Base>{},
                      Field{"token", &Outer::Token},
                      Field{"flag", &Outer::Flag},
                      Field{"items", &Outer::Items},
                      Field{"counts", &Outer::Counts},
                      Field{"note", &Outer::Note, core::json::kOmitEmpty},
                      Field{"small", &Outer::Small}};
}

TEST(Json, EncodesInTableOrderFlatAndCompact) {
    // Note is empty in the first round and its key is left out. Token without a value becomes
    // null, and false and 0 are still written, because only Note carries the omit flag.
    Outer o;
    o.A = "x";
    o.Items = {{"n", 2}};
    // Given as b, a but written as a, b, since std::map keeps its keys sorted.
    o.Counts = {{"b", 2}, {"a", 1}};
    EXPECT_EQ(core::json::Encode(o),
              R"({"a":"x","token":null,"flag":false,"items":[{"name":"n","count":2}],"counts":{"a":1,"b":2},"small":0})");
    o.Note = "n";
    o.Token = "t";
    EXPECT_EQ(core::json::Encode(o),
              R"({"a":"x","token":"t","flag":false,"items":[{"name":"n","count":2}],"counts":{"a":1,"b":2},"note":"n","small":0})");
}

TEST(Json, EscapesHtmlSeparatorsControlsAndBadUtf8) {
    struct Case {
        std::string in;
        std::string want;
    };
    // Characters special to HTML and the two Unicode line separators become escapes, while valid
    // multi-byte text passes unchanged. Each bad byte gets its own replacement: FF and the cut-off
    // C3 give two.
    const Case cases[] = {
        {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
        {"q\"\\", R"("q\"\\")"},
        {"\n\r\t\x01", R"("\n\r\t\u0001")"},
        {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
        {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
        {"bad\xFF\xC3", R"("bad\ufffd\ufffd")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(core::json::Encode(c.in), c.want);
    }
}

TEST(Json, DecodeIgnoresUnknownKeepsMissingAndNull) {
    // Unknown keys are skipped at both levels, "extra" outside and "z" inside an item. The null
    // token and the absent counts leave their members at the default.
    auto r = core::json::Decode<Outer>(
        R"({"a":"x","extra":{"deep":[1,2]},"token":null,"items":[{"name":"n","count":3,"z":1}],"small":7})");
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->A, "x");
    EXPECT_FALSE(r->Token.has_value());
    ASSERT_EQ(r->Items.size(), 1u);
    EXPECT_EQ(r->Items[0].Count, 3);
    EXPECT_EQ(r->Small, 7);
    EXPECT_TRUE(r->Counts.empty());

    auto empty = core::json::Decode<Outer>("{}");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->A, "");
}

TEST(Json, DecodeRejectsWrongTypesAndBadText) {
    // The first five are valid JSON with a wrong type or range; then come broken texts and, last,
    // a valid array where an object is needed. 99999999999 would fit the 64 bits of Count but not
    // a 32-bit int.
    const char* bad[] = {
        R"({"items":[{"count":"3"}]})",  // text where a number belongs
        R"({"flag":1})",
        R"({"a":5})",
        R"({"small":99999999999})",      // out of range for int
        R"({"items":{}})",
        "",
        "{",
        "not json",
        "[]",
    };
    for (const char* b : bad) {
        SCOPED_TRACE(b);
        EXPECT_FALSE(core::json::Decode<Outer>(b));
    }
    EXPECT_EQ(core::json::Decode<Outer>("").error().text, "unexpected end of JSON input");
}

TEST(Json, LoneSurrogatesAndBadUtf8DecodeToReplacementCharacters) {
    struct Case {
        const char* name;
        std::string json;  // the value of "a"
        std::string want;
    };
    const Case cases[] = {
        {"lone high surrogate", R"("hi \ud83d")", "hi \uFFFD"},
        {"lone low surrogate", R"("\uDE00!")", "\uFFFD!"},
        {"high surrogate before a letter", R"("\ud83dx")", "\uFFFDx"},
        {"high surrogate before an escaped letter", R"("\ud83d\u0041")", "\uFFFDA"},
        {"two high surrogates, then a low one", R"("\ud83d\ud83d\ude00")", "\uFFFD\U0001F600"},
        {"a proper pair", R"("\ud83d\ude00")", "\U0001F600"},
        {"an escaped backslash before u", R"("\\ud83d")", "\\ud83d"},
        {"surrogate at the very end", R"("\udbff")", "\uFFFD"},
        {"invalid UTF-8 bytes", "\"bad\xFF\xC3 ok\"", "bad\uFFFD\uFFFD ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = core::json::Decode<Base>(R"({"a":)" + c.json + "}");
        ASSERT_TRUE(r) << r.error().text;
        EXPECT_EQ(r->A, c.want);
    }
    // Keys follow the same rule.
    auto m = core::json::Decode<std::map<std::string, int>>(R"({"k\udc00":1})");
    ASSERT_TRUE(m) << m.error().text;
    EXPECT_EQ(m->count("k\uFFFD"), 1u);
}

// Nested(2, "[", "1", "]") gives [[1]].
std::string Nested(std::size_t depth, const std::string& open, const std::string& inner, const std::string& close) {
    std::string s;
    for (std::size_t i = 0; i < depth; ++i) s += open;
    s += inner;
    for (std::size_t i = 0; i < depth; ++i) s += close;
    return s;
}

// Runs `fn` on a thread with 512 KB of stack, what secondary threads get on
// macOS (ThreadSanitizer's frames take several times as much: four times that).
#if defined(__SANITIZE_THREAD__)
constexpr std::size_t kSmallStack = 4 * 512 * 1024;
#else
constexpr std::size_t kSmallStack = 512 * 1024;
#endif
// A parser that recurses for each level could pass on a roomy main thread and overflow here. fn is
// handed over by address, which is valid because the join comes before the return. A failed ASSERT
// leaves only this helper, so the caller goes on with its result unset.
void OnSmallStack(std::function<void()> fn) {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, kSmallStack), 0);
    pthread_t t;
    ASSERT_EQ(pthread_create(
                  &t, &attr,
                  [](void* f) -> void* {
                      (*static_cast<std::function<void()>*>(f))();
                      return nullptr;
                  },
                  &fn),
              0);
    pthread_join(t, nullptr);
    pthread_attr_destroy(&attr);
}

TEST(Json, NestsAsDeepAsThePeersAndRefusesDeeperWithoutCrashing) {
    // The outer object is a level too: kMax - 1 arrays inside it reach the limit exactly, and kMax
    // arrays go one over.
    constexpr std::size_t kMax = core::json::Document::kMaxDepth;
    struct Case {
        const char* name;
        std::string json;
        bool ok;
    };
    const Case cases[] = {
        {"65 levels", R"({"a":"x","extra":)" + Nested(64, "[", "1", "]") + "}", true},
        {"deepest arrays", R"({"a":"x","extra":)" + Nested(kMax - 1, "[", "", "]") + "}", true},
        {"deepest objects", Nested(kMax - 1, R"({"a":"y","b":)", "{}", "}"), true},
        {"one level too deep", R"({"a":"x","extra":)" + Nested(kMax, "[", "", "]") + "}", false},
        {"a million levels", Nested(1'000'000, "[", "", "]"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string got;
        OnSmallStack([&] {
            // Base knows only "a", so the nesting sits in values the decoder skips, and they count
            // towards the limit as well. For the million arrays the depth is reported, not the
            // wrong root type.
            auto r = core::json::Decode<Base>(c.json);
            got = r ? "ok " + r->A : r.error().text;
        });
        // Only the prefix is compared, as A is "x" in some cases and "y" in another.
        if (c.ok) EXPECT_EQ(got.substr(0, 2), "ok") << got;
        else EXPECT_EQ(got, "invalid JSON: too deep");
    }
}

TEST(Json, RawMembersKeepTheBytesAsTheyCame) {
    struct Case {
        const char* name;
        std::string json;
        std::string object;  // the raw text of "object"
    };
    const Case cases[] = {
        {"a number with a fraction", R"({"object":{"tokens": 25.0}})", R"({"tokens": 25.0})"},
        {"an exponent", R"({"object":1e2})", "1e2"},
        {"escapes and a lone surrogate", R"({"object":"a\u00e9\ud83d"})", R"("a\u00e9\ud83d")"},
        {"null", R"({"object":null})", "null"},
        {"missing", R"({"other":1})", ""},
        {"duplicate keys: the last one", R"({"object":[1,{"x":2}],"object" : { "y" : [ 3 ] } })",
         R"({ "y" : [ 3 ] })"},
        {"a key with escapes", R"({"obj\u0065ct":[ true ]})", "[ true ]"},
        {"nested beside brackets in strings", R"({"a":"]}","object":{"s":"}{\"]"},"z":[]})", R"({"s":"}{\"]"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto doc = core::json::Document::Parse(c.json);
        ASSERT_TRUE(doc) << doc.error().text;
        core::json::RawJson raw;
        core::json::Node n = doc->Root().Find("object");
        // A missing key gives an invalid node and leaves raw empty, while an explicit null is a
        // valid node whose text is "null".
        if (n.Valid()) {
            ASSERT_TRUE(core::json::DecodeNode(n, raw));
        }
        EXPECT_EQ(raw.text, c.object);
    }
    // Elements of arrays, and the first value of a stream with text behind it.
    auto doc = core::json::Document::ParseFirst(R"( [ {"a" : 1.50}, "x", [ ] ] trailing {"not":"json")");
    ASSERT_TRUE(doc) << doc.error().text;
    std::vector<core::json::RawJson> list;
    ASSERT_TRUE(core::json::DecodeNode(doc->Root(), list));
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].text, R"({"a" : 1.50})");
    EXPECT_EQ(list[1].text, R"("x")");
    EXPECT_EQ(list[2].text, "[ ]");
    // The root's text runs from its opening to its closing bracket, without the blank before it or
    // the words after it.
    EXPECT_EQ(doc->Root().Raw(), R"([ {"a" : 1.50}, "x", [ ] ])");
    // Parse wants the whole input to be one value; only ParseFirst accepts text behind it.
    EXPECT_FALSE(core::json::Document::Parse(R"([1] trailing)"));
}

TEST(Json, FormValuesMayFillScalars) {
    core::json::DecodeOptions opt;
    // Quoted text may now fill a number or a flag, so "12" gives 12, but it must still read as
    // one: "x" fails.
    opt.scalarsFromText = true;
    auto r = core::json::Decode<Outer>(R"({"flag":"true","small":"12"})", opt);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_TRUE(r->Flag);
    EXPECT_EQ(r->Small, 12);
    EXPECT_FALSE(core::json::Decode<Outer>(R"({"small":"x"})", opt));
}

TEST(ValueText, PrintsRecordsAndJoinsParts) {
    Outer o;
    o.A = "x";
    o.Items = {{"n", 2}};
    // The inherited part prints as a record of its own, and the empty Note leaves nothing between
    // its two spaces, hence the double space before 0.
    EXPECT_EQ(core::V(o), "{{x} <nil> false [{n 2}] map[]  0}");
    auto p = std::make_shared<Inner>(Inner{"p", 1});
    EXPECT_EQ(core::V(p), "&{p 1}");
    // Sprint puts a space only between neighbours that are both not text: 1 and 2 get one, "a" and
    // 1 do not. Sprintln separates all of them.
    EXPECT_EQ(core::Sprint("a", 1, 2, "b", true), "a1 2btrue");
    EXPECT_EQ(core::Sprintln("a", 1, 2, "b"), "a 1 2 b");
    EXPECT_EQ(core::Sprintf("got %v and %d%%, %s", o.Items[0], 5, core::Error{"boom"}), "got {n 2} and 5%, boom");
    // A verb without an argument leaves a marker in the text instead of failing.
    EXPECT_EQ(core::Sprintf("%v %v", 1), "1 %!v(MISSING)");
}

}  // namespace
