// Records exchanged with the Quorvel account service, each with its JSON
// table. Integers are 64-bit signed, texts UTF-8.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/Json.h"

namespace account {

// The service's success code in every answer envelope.
inline constexpr std::int64_t kSuccessCode = 1000;
// The service's platform id of Chaturbate.
inline constexpr std::int64_t kChaturbatePlatformId = 11111;

// The envelope of every answer.
struct BasicResponse {
    std::int64_t Code = 0;
    std::string Message;
};
constexpr auto JsonFields(core::json::Tag<BasicResponse>) {
    using core::json::Field;
    return std::tuple{Field{"code", &BasicResponse::Code}, Field{"message", &BasicResponse::Message}};
}

// The token record of a login or refresh. CreationTime is set locally (the
// start of the call), an RFC 3339 date-time with the local offset.
struct TokenData {
    std::string AccessToken;
    std::string TokenType;
    std::string RefreshToken;
    std::int64_t ExpiresIn = 0;
    std::string Scope;
    std::optional<std::string> CreationTime;
};
constexpr auto JsonFields(core::json::Tag<TokenData>) {
    using core::json::Field;
    return std::tuple{Field{"access_token", &TokenData::AccessToken},
                      Field{"token_type", &TokenData::TokenType},
                      Field{"refresh_token", &TokenData::RefreshToken},
                      Field{"expires_in", &TokenData::ExpiresIn},
                      Field{"scope", &TokenData::Scope},
                      Field{"created_at", &TokenData::CreationTime, core::json::kOmitEmpty}};
}

// The tip rules proper: nine exact tip amounts, each with a reaction time.
struct CreateTipsRulesDto {
    std::string ProductId;
    std::string PlatformId;
    std::int64_t Mode1Token = 0;
    std::int64_t Mode1Duration = 0;
    std::int64_t Mode2Token = 0;
    std::int64_t Mode2Duration = 0;
    std::int64_t Mode3Token = 0;
    std::int64_t Mode3Duration = 0;
    std::int64_t Mode4Token = 0;
    std::int64_t Mode4Duration = 0;
    std::int64_t Mode5Token = 0;
    std::int64_t Mode5Duration = 0;
    std::int64_t Mode6Token = 0;
    std::int64_t Mode6Duration = 0;
    std::int64_t Mode7Token = 0;
    std::int64_t Mode7Duration = 0;
    std::int64_t Mode8Token = 0;
    std::int64_t Mode8Duration = 0;
    std::int64_t Mode9Token = 0;
    std::int64_t Mode9Duration = 0;
};
constexpr auto JsonFields(core::json::Tag<CreateTipsRulesDto>) {
    using core::json::Field;
    using R = CreateTipsRulesDto;
    return std::tuple{Field{"productId", &R::ProductId},         Field{"platformId", &R::PlatformId},
                      Field{"mode1Token", &R::Mode1Token},       Field{"mode1Duration", &R::Mode1Duration},
                      Field{"mode2Token", &R::Mode2Token},       Field{"mode2Duration", &R::Mode2Duration},
                      Field{"mode3Token", &R::Mode3Token},       Field{"mode3Duration", &R::Mode3Duration},
                      Field{"mode4Token", &R::Mode4Token},       Field{"mode4Duration", &R::Mode4Duration},
                      Field{"mode5Token", &R::Mode5Token},       Field{"mode5Duration", &R::Mode5Duration},
                      Field{"mode6Token", &R::Mode6Token},       Field{"mode6Duration", &R::Mode6Duration},
                      Field{"mode7Token", &R::Mode7Token},       Field{"mode7Duration", &R::Mode7Duration},
                      Field{"mode8Token", &R::Mode8Token},       Field{"mode8Duration", &R::Mode8Duration},
                      Field{"mode9Token", &R::Mode9Token},       Field{"mode9Duration", &R::Mode9Duration}};
}

// One (token amount, reaction time) pair of the rules, level 1 to 9.
struct TipMode {
    std::int64_t Token = 0;
    std::int64_t Duration = 0;
};
// The nine pairs in level order.
inline std::vector<TipMode> Modes(const CreateTipsRulesDto& r) {
    return {{r.Mode1Token, r.Mode1Duration}, {r.Mode2Token, r.Mode2Duration}, {r.Mode3Token, r.Mode3Duration},
            {r.Mode4Token, r.Mode4Duration}, {r.Mode5Token, r.Mode5Duration}, {r.Mode6Token, r.Mode6Duration},
            {r.Mode7Token, r.Mode7Duration}, {r.Mode8Token, r.Mode8Duration}, {r.Mode9Token, r.Mode9Duration}};
}

// One rule set as the service stores it; also the content of the tip-rules file.
struct TipsRules : CreateTipsRulesDto {
    std::string Id;
    std::string UserId;
};
constexpr auto JsonFields(core::json::Tag<TipsRules>) {
    using core::json::Field;
    return std::tuple{core::json::Embed<CreateTipsRulesDto>{}, Field{"id", &TipsRules::Id},
                      Field{"userId", &TipsRules::UserId}};
}

// A device model the service knows.
struct Product {
    std::int64_t ProductId = 0;
    std::string Name;
    std::string IconUrl;
    std::string Description;
    std::int64_t Motor1 = 0;
    std::int64_t Motor2 = 0;
    std::int64_t Model1Count = 0;
    std::int64_t Model2Count = 0;
    bool InUse = false;
};
constexpr auto JsonFields(core::json::Tag<Product>) {
    using core::json::Field;
    return std::tuple{Field{"productId", &Product::ProductId},     Field{"name", &Product::Name},
                      Field{"iconUrl", &Product::IconUrl},         Field{"description", &Product::Description},
                      Field{"motor1", &Product::Motor1},           Field{"motor2", &Product::Motor2},
                      Field{"model1Count", &Product::Model1Count}, Field{"model2Count", &Product::Model2Count},
                      Field{"inUse", &Product::InUse}};
}

// A streaming platform the service supports.
struct StreamerPlatform {
    std::string Url;
    std::string Icon;
    std::string Title;
    std::string Id;
};
constexpr auto JsonFields(core::json::Tag<StreamerPlatform>) {
    using core::json::Field;
    return std::tuple{Field{"url", &StreamerPlatform::Url}, Field{"icon", &StreamerPlatform::Icon},
                      Field{"title", &StreamerPlatform::Title}, Field{"id", &StreamerPlatform::Id}};
}

// The performer's parameters on one platform.
struct StreamerParams {
    std::string UserId;
    std::int64_t PlatformId = 0;
    std::string Id;
    std::string PlatformUserName;
    std::string PlatformToken;
    std::string PlatformPage;
};
constexpr auto JsonFields(core::json::Tag<StreamerParams>) {
    using core::json::Field;
    return std::tuple{Field{"userId", &StreamerParams::UserId},
                      Field{"platformId", &StreamerParams::PlatformId},
                      Field{"id", &StreamerParams::Id},
                      Field{"platformUserName", &StreamerParams::PlatformUserName},
                      Field{"platformToken", &StreamerParams::PlatformToken},
                      Field{"platformPage", &StreamerParams::PlatformPage}};
}

// The statistics record sent once per broadcast.
struct BroadcastStats {
    std::string AppVersion;
    std::int64_t Platform = 0;
    std::string Model;
    std::int64_t Duration = 0;
    std::string PlatformUserName;
    std::string StreamerPlatform;
    std::int64_t Token = 0;
};
constexpr auto JsonFields(core::json::Tag<BroadcastStats>) {
    using core::json::Field;
    return std::tuple{Field{"appVersion", &BroadcastStats::AppVersion},
                      Field{"platform", &BroadcastStats::Platform},
                      Field{"model", &BroadcastStats::Model},
                      Field{"duration", &BroadcastStats::Duration},
                      Field{"platformUserName", &BroadcastStats::PlatformUserName},
                      Field{"streamerPlatform", &BroadcastStats::StreamerPlatform},
                      Field{"token", &BroadcastStats::Token}};
}

// The input of register, login and password reset (also the local routes' body).
struct QuorvelUserDTO {
    std::string Email;
    std::string Password;
};
constexpr auto JsonFields(core::json::Tag<QuorvelUserDTO>) {
    using core::json::Field;
    return std::tuple{Field{"email", &QuorvelUserDTO::Email}, Field{"password", &QuorvelUserDTO::Password}};
}

// Envelopes with a Data member. Data is absent (nullopt) when the answer
// lacks it or carries null; an empty list is present.
struct LoginResponse : BasicResponse {
    std::optional<TokenData> Data;
};
constexpr auto JsonFields(core::json::Tag<LoginResponse>) {
    return std::tuple{core::json::Embed<BasicResponse>{}, core::json::Field{"data", &LoginResponse::Data}};
}

struct TipsRulesResponse : BasicResponse {
    std::optional<std::vector<TipsRules>> Data;
};
constexpr auto JsonFields(core::json::Tag<TipsRulesResponse>) {
    return std::tuple{core::json::Embed<BasicResponse>{}, core::json::Field{"data", &TipsRulesResponse::Data}};
}

struct GetPlatformsDto : BasicResponse {
    std::optional<std::vector<StreamerPlatform>> Data;
};
constexpr auto JsonFields(core::json::Tag<GetPlatformsDto>) {
    return std::tuple{core::json::Embed<BasicResponse>{}, core::json::Field{"data", &GetPlatformsDto::Data}};
}

struct GetStreamerDto : BasicResponse {
    std::optional<std::vector<StreamerParams>> Data;
};
constexpr auto JsonFields(core::json::Tag<GetStreamerDto>) {
    return std::tuple{core::json::Embed<BasicResponse>{}, core::json::Field{"data", &GetStreamerDto::Data}};
}

struct ProductResponseDto : BasicResponse {
    std::optional<std::vector<Product>> Data;
};
constexpr auto JsonFields(core::json::Tag<ProductResponseDto>) {
    return std::tuple{core::json::Embed<BasicResponse>{}, core::json::Field{"data", &ProductResponseDto::Data}};
}

}  // namespace account
