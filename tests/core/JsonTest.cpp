#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/Json.h"
#include "core/ValueText.h"

namespace {

struct Inner {
    std::string Name;
    std::int64_t Count = 0;
};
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

struct Outer : Base {
    std::optional<std::string> Token;
    bool Flag = false;
    std::vector<Inner> Items;
    std::map<std::string, std::int64_t> Counts;
    std::string Note;
    int Small = 0;
};
constexpr auto JsonFields(core::json::Tag<Outer>) {
    using core::json::Field;
    return std::tuple{core::json::Embed<Base>{},
                      Field{"token", &Outer::Token},
                      Field{"flag", &Outer::Flag},
                      Field{"items", &Outer::Items},
                      Field{"counts", &Outer::Counts},
                      Field{"note", &Outer::Note, core::json::kOmitEmpty},
                      Field{"small", &Outer::Small}};
}

TEST(Json, EncodesInTableOrderFlatAndCompact) {
    Outer o;
    o.A = "x";
    o.Items = {{"n", 2}};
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

TEST(Json, FormValuesMayFillScalars) {
    core::json::DecodeOptions opt;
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
    EXPECT_EQ(core::V(o), "{{x} <nil> false [{n 2}] map[]  0}");
    auto p = std::make_shared<Inner>(Inner{"p", 1});
    EXPECT_EQ(core::V(p), "&{p 1}");
    EXPECT_EQ(core::Sprint("a", 1, 2, "b", true), "a1 2btrue");
    EXPECT_EQ(core::Sprintln("a", 1, 2, "b"), "a 1 2 b");
    EXPECT_EQ(core::Sprintf("got %v and %d%%, %s", o.Items[0], 5, core::Error{"boom"}), "got {n 2} and 5%, boom");
    EXPECT_EQ(core::Sprintf("%v %v", 1), "1 %!v(MISSING)");
}

}  // namespace
