// The records in which the Chaturbate Events API delivers events. They are
// only decoded (unknown keys ignored, missing keys empty, a wrong value type
// fails) and printed in log lines, never written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/Json.h"

namespace events {

using core::json::Field;
using core::json::Tag;

// Method picks the handler list, and with it the record type that Object is decoded into. Keeping
// Object undecoded until then lets one batch mix events of different shapes.
struct Event {
    std::string Method;
    std::string Id;
    core::json::Deferred Object;  // decoded at dispatch; empty: missing
};
// Tag<Event> carries no data: it selects this overload, and argument-dependent lookup finds it
// through Event's namespace, so each JsonFields must stay in the same namespace as its record.
constexpr auto JsonFields(Tag<Event>) {
    return std::tuple{Field{"method", &Event::Method}, Field{"id", &Event::Id},
                      Field{"object", &Event::Object}};
}

struct ApiResponse {
    std::string NextUrl;
    std::vector<Event> Events;
};
constexpr auto JsonFields(Tag<ApiResponse>) {
    return std::tuple{Field{"nextUrl", &ApiResponse::NextUrl}, Field{"events", &ApiResponse::Events}};
}

// A missing flag decodes as false and a missing text as empty, so neither can be told from one
// that was sent that way.
struct User {
    std::string Username;
    bool InFanclub = false;
    bool HasTokens = false;
    bool IsMod = false;
    // Text, not a number: a numeric value under this key would fail the decode.
    std::string RecentTips;
    std::string Gender;
    std::string SubGender;
};
constexpr auto JsonFields(Tag<User>) {
    return std::tuple{Field{"username", &User::Username},     Field{"inFanclub", &User::InFanclub},
                      Field{"hasTokens", &User::HasTokens},   Field{"isMod", &User::IsMod},
                      Field{"recentTips", &User::RecentTips}, Field{"gender", &User::Gender},
                      Field{"subgender", &User::SubGender}};
}

struct Tip {
    // Signed, and added by CountTips to the running broadcast's sum: tips of 25 and 100 bring it
    // from 0 to 125.
    std::int64_t Tokens = 0;
    bool IsAnon = false;
    std::string Message;
};
constexpr auto JsonFields(Tag<Tip>) {
    return std::tuple{Field{"tokens", &Tip::Tokens}, Field{"isAnon", &Tip::IsAnon},
                      Field{"message", &Tip::Message}};
}

struct TipObject {
    std::string Broadcaster;
    // The type is qualified because the member takes the same name and would otherwise change what
    // Tip means inside the struct.
    events::Tip Tip;
    events::User User;
};
constexpr auto JsonFields(Tag<TipObject>) {
    return std::tuple{Field{"broadcaster", &TipObject::Broadcaster}, Field{"tip", &TipObject::Tip},
                      Field{"user", &TipObject::User}};
}

// Shared by seven handler lists, from broadcast start and stop to fan club joins. The statistics
// handlers compare Broadcaster with the stored Username and ignore a start or stop that differs.
struct UserActionObject {
    std::string Broadcaster;
    events::User User;
};
constexpr auto JsonFields(Tag<UserActionObject>) {
    return std::tuple{Field{"broadcaster", &UserActionObject::Broadcaster},
                      Field{"user", &UserActionObject::User}};
}

struct Message {
    std::string Color;
    std::optional<std::string> BgColor;
    // A member may share its struct's name only while the struct declares no constructor, so
    // adding one to Message would not compile.
    std::string Message;
    std::string Font;
    std::optional<std::string> FromUsername;
    std::optional<std::string> ToUsername;
};
constexpr auto JsonFields(Tag<Message>) {
    // The keys fromUser and toUser differ from their member names; the key text is what must match
    // the API.
    return std::tuple{Field{"color", &Message::Color},          Field{"bgColor", &Message::BgColor},
                      Field{"message", &Message::Message},      Field{"font", &Message::Font},
                      Field{"fromUser", &Message::FromUsername}, Field{"toUser", &Message::ToUsername}};
}

// Serves both the public and the private chat lists.
struct ChatMessageObject {
    std::string Broadcaster;
    events::Message Message;
    events::User User;
};
constexpr auto JsonFields(Tag<ChatMessageObject>) {
    return std::tuple{Field{"broadcaster", &ChatMessageObject::Broadcaster},
                      Field{"message", &ChatMessageObject::Message}, Field{"user", &ChatMessageObject::User}};
}

struct Media {
    std::int64_t Id = 0;
    std::string Type;
    std::string Name;
    // CountTips takes only TipObject, so it never adds these tokens to the tip sum.
    std::int64_t Tokens = 0;
};
constexpr auto JsonFields(Tag<Media>) {
    return std::tuple{Field{"id", &Media::Id}, Field{"type", &Media::Type}, Field{"name", &Media::Name},
                      Field{"tokens", &Media::Tokens}};
}

struct MediaPurchaseObject {
    std::string Broadcaster;
    events::Media Media;
    events::User User;
};
constexpr auto JsonFields(Tag<MediaPurchaseObject>) {
    return std::tuple{Field{"broadcaster", &MediaPurchaseObject::Broadcaster},
                      Field{"media", &MediaPurchaseObject::Media}, Field{"user", &MediaPurchaseObject::User}};
}

struct RoomSubjectChangeObject {
    std::string Broadcaster;
    std::string Subject;
};
constexpr auto JsonFields(Tag<RoomSubjectChangeObject>) {
    return std::tuple{Field{"broadcaster", &RoomSubjectChangeObject::Broadcaster},
                      Field{"subject", &RoomSubjectChangeObject::Subject}};
}

}  // namespace events
