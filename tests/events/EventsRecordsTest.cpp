#include <gtest/gtest.h>

#include <string>

#include "core/Json.h"
#include "core/ValueText.h"
#include "events/EventsRecords.h"
#include "EventsTestUtil.h"

namespace {

using eventstest::Fixture;

// Turns either result into text, so a failed decode shows its reason in the comparison: "error:
// ..." can never equal an expected value, which starts with a brace.
template <class T>
std::string DecodedV(const std::string& json) {
    auto r = core::json::Decode<T>(json);
    if (!r) return "error: " + r.error().text;
    return core::V(*r);
}

// Every documented sample object decodes into its record, unknown keys ignored.
TEST(EventsRecords, DocumentedSamplesDecode) {
    struct Case {
        const char* file;
        // Each instantiation of DecodedV has this same signature, which lets one table hold rows
        // for different record types.
        std::string (*decode)(const std::string&);
        const char* want;
    };
    const std::string user1 = "{testuser1 false true false none m }";
    const Case cases[] = {
        {"tip.json", DecodedV<events::TipObject>, "{testuser {25 false } {testuser1 false true false some f }}"},
        {"broadcastStart.json", DecodedV<events::UserActionObject>, "{testuser {testuser false true false none m }}"},
        {"broadcastStop.json", DecodedV<events::UserActionObject>, "{testuser {testuser false true false none m }}"},
        {"fanclubJoin.json", DecodedV<events::UserActionObject>, "{testuser {testuser1 true true false none m }}"},
        {"follow.json", DecodedV<events::UserActionObject>, "{testuser {testuser1 false true false none m }}"},
        {"unfollow.json", DecodedV<events::UserActionObject>, "{testuser {testuser1 false true false none m }}"},
        {"userEnter.json", DecodedV<events::UserActionObject>, "{testuser {testuser1 false true false none m }}"},
        {"userLeave.json", DecodedV<events::UserActionObject>, "{testuser {testuser1 false true false none m }}"},
        {"mediaPurchase.json", DecodedV<events::MediaPurchaseObject>,
         "{testuser {1 photos photoset1 25} {testuser1 false true false none m }}"},
        {"chatMessage.json", DecodedV<events::ChatMessageObject>,
         "{testuser {#494949 <nil> hello default <nil> <nil>} {testuser1 false true false none m }}"},
        {"privateMessage.json", DecodedV<events::ChatMessageObject>,
         "{testuser { <nil> hello default testuser1 testuser} {testuser1 false true false none m }}"},
        {"roomSubjectChange.json", DecodedV<events::RoomSubjectChangeObject>, "{testuser Testuser's room}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        std::string text = Fixture(c.file);
        // Fixture returns an empty string when the file cannot be opened, so this tells a missing
        // fixture from a decoding error.
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(c.decode(text), c.want);
    }
}

TEST(EventsRecords, CapturedBatchDecodesWithUnknownKeysIgnored) {
    auto r = core::json::Decode<events::ApiResponse>(Fixture("_envelope_testbed_capture.json"));
    ASSERT_TRUE(r) << r.error().text;
    ASSERT_EQ(r->Events.size(), 8u);
    EXPECT_EQ(r->NextUrl, "https://events.testbed.cb.dev/events/mrslaw/***********/?i=1755377041589-0&timeout=89");
    std::string methods;
    for (const auto& e : r->Events) methods += e.Method + " ";
    EXPECT_EQ(methods, "chatMessage privateMessage tip tip tip unfollow follow roomSubjectChange ");
    EXPECT_EQ(r->Events[2].Id, "1755376903836-0");
    // Read where it stands in the batch's document, which outlives the decode.
    events::TipObject tip;
    ASSERT_TRUE(core::json::DecodeDeferred(r->Events[2].Object, tip));
    EXPECT_EQ(core::V(tip), "{mrslaw {25 false | hi} {mountaingod2 false true false some m }}");
    auto again = core::json::Decode<events::TipObject>(r->Events[2].Object.Raw());  // its text as it came
    ASSERT_TRUE(again);
    EXPECT_EQ(core::V(*again), core::V(tip));
}

TEST(EventsRecords, MissingNullAndWrongTypes) {
    struct Case {
        const char* name;
        const char* json;
        const char* want;  // %v of the TipObject, or "error"
    };
    // Absent and null members both leave the zero value. Empty strings print as nothing but keep
    // their separators, so three empty texts after the last flag give "false   }".
    // 18446744073709551615 is 2^64 - 1, above the signed 64-bit maximum, and must fail rather than
    // wrap to -1.
    const Case cases[] = {
        {"no user key", R"({"broadcaster":"b","tip":{"tokens":5}})", "{b {5 false } { false false false   }}"},
        {"empty object", "{}", "{ {0 false } { false false false   }}"},
        {"null members", R"({"broadcaster":null,"tip":null,"user":{"username":null}})",
         "{ {0 false } { false false false   }}"},
        {"tokens as text", R"({"tip":{"tokens":"25"}})", "error"},
        {"isAnon as number", R"({"tip":{"tokens":1,"isAnon":1}})", "error"},
        {"user as text", R"({"user":"x"})", "error"},
        {"negative tokens kept", R"({"tip":{"tokens":-3}})", "{ {-3 false } { false false false   }}"},
        {"tokens beyond 64 bits", R"({"tip":{"tokens":18446744073709551615}})", "error"},
        {"fraction", R"({"tip":{"tokens":2.5}})", "error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = core::json::Decode<events::TipObject>(c.json);
        // Wrapped in std::string to compare characters; two const char pointers would compare
        // addresses.
        if (std::string(c.want) == "error") {
            EXPECT_FALSE(r);
        } else {
            ASSERT_TRUE(r) << r.error().text;
            EXPECT_EQ(core::V(*r), c.want);
        }
    }
}

TEST(EventsRecords, OptionalMessageTextsStayAbsentWhenMissingOrNull) {
    // Covers three inputs: a null key, a key left out, and an empty string, which counts as
    // present.
    auto r = core::json::Decode<events::Message>(R"({"bgColor":null,"toUser":""})");
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->BgColor.has_value());
    EXPECT_FALSE(r->FromUsername.has_value());
    ASSERT_TRUE(r->ToUsername.has_value());
    EXPECT_EQ(*r->ToUsername, "");
}

}  // namespace
