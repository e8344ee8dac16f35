/*
 * Turns each account call into one HTTP request, and its answer into typed data or a
 * CompositeHTTPError. Calls that take a user check the password and then the e-mail; send() then
 * reads the base URL, builds the request, counts it against the limit and returns the raw body.
 * TokenAnswer, ListAnswer or PlainAnswer decodes that body and judges it by the envelope's code,
 * not by the HTTP status. SendStats builds its own request, is not counted and reports only to the
 * log. The base URL may change while calls run, so it is read and written under its mutex.
 */
#include "account/Client.h"

#include <netdb.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <utility>

#include "account/Mailbox.h"
#include "account/TimeText.h"
#include "core/Json.h"
#include "core/JsonText.h"
#include "core/Log.h"

namespace account {

namespace {

constexpr const char* kPasswordMessage =
    "password can't be less than 6 characters long or longer than 18 characters";
constexpr const char* kNoTipRulesMessage = "no tip rules found";
// 16 MiB (16,777,216 bytes), set as the body limit of every request made here.
constexpr std::size_t kMaxAnswerBytes = 16 * 1024 * 1024;

std::string MissingBaseUrlText() { return std::string(kBaseUrlSetting) + " is not set"; }

// The service answered but said no: status 424, with the envelope's code and message in the text.
// `format` must take a %d and then a %s, in that order.
CompositeHTTPError Refusal(std::string_view format, const BasicResponse& env) {
    return NewPlainCompositeHTTPError(424, core::Sprintf(format, env.Code, env.Message));
}

// Code 1000 and, for envelopes with Data, Data present (an empty list counts).
template <class Env>
bool Accepted(const Env& env) {
    if (env.Code != kSuccessCode) return false;
    // Lets one template serve envelopes with and without a Data member. TokenAnswer and ListAnswer
    // dereference Data without a further test, so they rely on this check.
    if constexpr (requires { env.Data; }) return env.Data.has_value();
    return true;
}

// Both bounds are allowed: sizes 6 and 18 pass, 5 and 19 are refused.
core::Status CheckPassword(const std::string& password) {
    if (password.size() < 6 || password.size() > 18) return core::Error{kPasswordMessage};
    return core::Ok();
}

// Scheme, "://" and a host: the least a base URL must have to build a request.
bool LooksLikeBaseUrl(std::string_view url) {
    for (std::string_view scheme : {"http://", "https://"}) {
        if (url.starts_with(scheme)) {
            std::string_view rest = url.substr(scheme.size());
            return !rest.empty() && rest.front() != '/' && rest.front() != ':';
        }
    }
    return false;
}

}  // namespace

// Blocks on the system lookup, which may go out to the network.
bool ResolveWithSystem(const std::string& host) {
    addrinfo hints{};
    // Either address family will do, so a host with only IPv6 addresses counts as resolved.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    // `res` stays null when the lookup fails, and only a list that was really returned may be
    // freed.
    if (res) freeaddrinfo(res);
    return rc == 0;
}

void LogSettingsProblems(const ClientSettings& settings) {
    if (!settings.baseUrl) core::Log("Quorvel account service calls will fail: ", MissingBaseUrlText());
}

// baseUrl_ is copied from settings_, not from the parameter, which has been moved from by then.
// This depends on settings_ being declared before baseUrl_ in the class.
Client::Client(std::shared_ptr<net::HttpClient> http, ClientSettings settings)
    : http_(std::move(http)), settings_(std::move(settings)), baseUrl_(settings_.baseUrl) {
    // Filled in once here so that IsEmailCorrect can call the resolver without a test; calling an
    // empty std::function throws.
    if (!settings_.resolveHost) settings_.resolveHost = ResolveWithSystem;
}

// Returns a copy, so the lock is held only while copying and never during a request.
std::optional<std::string> Client::BaseUrl() const {
    std::lock_guard lk(baseUrlMu_);
    return baseUrl_;
}

void Client::SetBaseUrl(std::optional<std::string> baseUrl) {
    std::lock_guard lk(baseUrlMu_);
    baseUrl_ = std::move(baseUrl);
}

std::shared_ptr<Client> NewClient(std::shared_ptr<net::HttpClient> http, ClientSettings settings) {
    return std::make_shared<Client>(std::move(http), std::move(settings));
}

// The cheap text checks come first and the lookup, which may block, last. An address at
// "localhost" has no dot in its domain and is refused without any lookup.
bool Client::IsEmailCorrect(std::string_view email) const {
    std::string domain;
    if (!ParseMailbox(email, &domain)) return false;
    if (domain.find('.') == std::string::npos) return false;
    return settings_.resolveHost(domain);
}

namespace {

// The checks of the three account calls, in order; the first failure wins.
CallStatus ValidateUser(const Client& c, const QuorvelUserDTO& user) {
    // The password goes first, so a bad one is reported without waiting for a name lookup.
    if (auto st = CheckPassword(user.Password); !st) return NewPlainCompositeHTTPError(400, st.error().text);
    if (!c.IsEmailCorrect(user.Email))
        return NewPlainCompositeHTTPError(400, core::Sprintf("incorrect email ('%s') received", user.Email));
    return {};
}

// Decodes an answer body into its envelope; undecodable is the internal error.
template <class Env>
CallResult<Env> Unmarshal(const std::string& body) {
    Env env{};
    // The decoder's text goes into the cause only; the user sees the general internal-error
    // message.
    if (auto st = core::json::DecodeInto(body, env); !st)
        return NewCompositeHTTPError(core::Error{"decoding answer: " + st.error().text});
    return env;
}

// Judges a token envelope and stamps the local start time into its record.
CallResult<TokenData> TokenAnswer(CallResult<std::string> body, std::string_view refusal, const std::string& started) {
    // An error from send() is passed on unchanged, with its own status and user text.
    if (!body) return std::move(body).error();
    auto env = Unmarshal<LoginResponse>(*body);
    if (!env) return std::move(env).error();
    // Checked before the envelope's code, so a malformed date gives the 500 error even when the
    // service also refused the call. An absent Data or date skips the check.
    if (env->Data && env->Data->CreationTime && !ParseRfc3339(*env->Data->CreationTime))
        return NewCompositeHTTPError(core::Error{"decoding answer: created_at is not an RFC 3339 date-time"});
    if (!Accepted(*env)) return Refusal(refusal, *env);
    TokenData data = std::move(*env->Data);
    // Replaces the service's time with the local one, which the caller took before sending the
    // request.
    data.CreationTime = started;
    return data;
}

// An empty list is a success here; a caller that needs at least one entry must test for that
// itself, as GetTipRules does.
template <class T, class Env>
CallResult<std::vector<T>> ListAnswer(CallResult<std::string> body, std::string_view refusal) {
    if (!body) return std::move(body).error();
    auto env = Unmarshal<Env>(*body);
    if (!env) return std::move(env).error();
    if (!Accepted(*env)) return Refusal(refusal, *env);
    return std::move(*env->Data);
}

// For calls whose success carries no value: only a refusal or an error has anything to report.
CallStatus PlainAnswer(CallResult<std::string> body, std::string_view refusal) {
    if (!body) return std::move(body).error();
    auto env = Unmarshal<BasicResponse>(*body);
    if (!env) return std::move(env).error();
    if (!Accepted(*env)) return Refusal(refusal, *env);
    return {};
}

}  // namespace

// Returns the body whatever the HTTP status, as long as the exchange itself succeeded. An empty
// `contentType` or a null `authHeader` leaves that header out.
CallResult<std::string> Client::send(const std::string& method, const std::string& path, std::string body,
                                     const std::string& contentType, const std::string* authHeader) const {
    // Read once, so the address that is checked is also the one used, even if SetBaseUrl runs
    // meanwhile.
    const std::optional<std::string> baseUrl = BaseUrl();
    if (!baseUrl) return NewCompositeHTTPError(core::Error{MissingBaseUrlText()});
    if (!LooksLikeBaseUrl(*baseUrl))
        return NewCompositeHTTPError(core::Error{"invalid account service URL " + *baseUrl});
    net::HttpRequest req;
    req.method = method;
    req.url = *baseUrl + path;
    req.body = std::move(body);
    req.maxBodyBytes = kMaxAnswerBytes;
    req.connectTimeout = settings_.connectTimeout;
    req.stallTimeout = settings_.stallTimeout;
    req.headers.emplace_back("Accept-Language", "en");
    if (!contentType.empty()) req.headers.emplace_back("Content-Type", contentType);
    if (authHeader) req.headers.emplace_back("Authorization", *authHeader);
    // fetch_add returns the count before this call. With a limit of 6, the sixth caller sees 5 and
    // goes on; the seventh sees 6, takes its own count back and fails without waiting. Counting
    // and testing in one atomic step keeps two callers from both taking the last place.
    if (callsInFlight_.fetch_add(1) >= settings_.callsAtOnce) {
        callsInFlight_.fetch_sub(1);
        return NewPlainCompositeHTTPError(kTooManyCallsCode, kTooManyCalls);
    }
    auto resp = http_->Send(req);
    // Given back before the result is examined, so a failed request frees its place too.
    callsInFlight_.fetch_sub(1);
    if (!resp) return NewCompositeHTTPError(std::move(resp).error());
    return std::move(resp->body);
}

namespace {
constexpr const char* kForm = "application/x-www-form-urlencoded";
constexpr const char* kJson = "application/json";
}  // namespace

// Bad user data comes back as a 400 and nothing is sent.
CallStatus Client::RegisterUser(const QuorvelUserDTO& user) const {
    if (auto v = ValidateUser(*this, user); !v) return v;
    std::string body =
        net::EncodeForm({{"email", user.Email}, {"ignoreVerifyEmail", "true"}, {"password", user.Password}});
    return PlainAnswer(send("POST", "/system/user/register/email", std::move(body), kForm, nullptr),
                       "failed registration with error (code: %d, message: %s)");
}

CallStatus Client::ResetPassword(const QuorvelUserDTO& user) const {
    if (auto v = ValidateUser(*this, user); !v) return v;
    std::string body = net::EncodeForm({{"email", user.Email}, {"password", user.Password}});
    return PlainAnswer(send("POST", "/system/user/password/reset/email", std::move(body), kForm, nullptr),
                       "failed reset password with error (code: %d, message: %s)");
}

CallResult<TokenData> Client::LoginUser(const QuorvelUserDTO& user) const {
    // Taken before the checks and the request, so the time stored with the token is not later than
    // the moment the login was sent, by the local clock.
    const std::string started = FormatRfc3339Local(std::chrono::system_clock::now());
    if (auto v = ValidateUser(*this, user); !v) return std::move(v).error();
    std::string body;
    core::json::Writer w(body);
    w.BeginObject();
    w.Key("authorization");
    // The client credential travels inside the JSON body; no Authorization header is sent with a
    // login.
    w.String("Basic " + settings_.clientCredential);
    w.Key("grantType");
    w.String("password");
    w.Key("password");
    w.String(user.Password);
    w.Key("username");
    w.String(user.Email);
    w.EndObject();
    return TokenAnswer(send("POST", "/auth/login/json", std::move(body), kJson, nullptr),
                       "failed login with error (code: %d, message: %s)", started);
}

// Has no user to validate, so it goes straight to the request. The caller's `authHeader` is sent
// as it is, and the start time is stamped as in LoginUser.
CallResult<TokenData> Client::RefreshToken(const std::string& authHeader, const std::string& refreshToken) const {
    const std::string started = FormatRfc3339Local(std::chrono::system_clock::now());
    std::string body = net::EncodeForm({{"grant_type", "refresh_token"}, {"refresh_token", refreshToken}});
    return TokenAnswer(send("POST", "/auth/refresh/oauth/token", std::move(body), kForm, &authHeader),
                       "failed token refresh with error (code: %d, message: %s)", started);
}

CallResult<std::vector<TipsRules>> Client::GetTipRules(const std::string& authHeader) const {
    auto path = "/system/streamer/platform/tip?platformId=" + std::to_string(kChaturbatePlatformId);
    auto list = ListAnswer<TipsRules, TipsRulesResponse>(send("GET", path, {}, {}, &authHeader),
                                                         "failed get tip rules with error (code: %d, message: %s)");
    // Only a successful but empty list becomes the 404; an error from ListAnswer passes through as
    // it is.
    if (list && list->empty()) return NewPlainCompositeHTTPError(404, kNoTipRulesMessage);
    return list;
}

// Unlike GetTipRules, this returns an empty list as a normal result.
CallResult<std::vector<StreamerPlatform>> Client::GetStreamerPlatform(const std::string& authHeader) const {
    return ListAnswer<StreamerPlatform, GetPlatformsDto>(send("GET", "/system/streamer/platform", {}, {}, &authHeader),
                                                         "failed get platforms with error (code: %d, message: %s)");
}

CallResult<std::vector<StreamerParams>> Client::GetStreamerParams(const std::string& authHeader) const {
    return ListAnswer<StreamerParams, GetStreamerDto>(
        send("GET", "/system/streamer", {}, {}, &authHeader),
        "failed get streamer params with error (code: %d, message: %s)");
}

CallResult<std::vector<Product>> Client::GetProductsList(const std::string& authHeader) const {
    return ListAnswer<Product, ProductResponseDto>(send("GET", "/system/product", {}, {}, &authHeader),
                                                   "failed get products list with error (code: %d, message: %s)");
}

// Does not go through send(), so it neither takes one of the counted places nor is refused when
// they are full. It still blocks until the answer is read or the request fails.
void Client::SendStats(const std::string& authHeader, const BroadcastStats& stats) const {
    // Encoding a record cannot fail here: every member is a text or an integer.
    std::string encoded = core::json::Encode(stats);
    // Logged before anything can fail, so the figures are in the log even when the report is never
    // delivered.
    core::Log(encoded);
    const std::optional<std::string> baseUrl = BaseUrl();
    if (!baseUrl || !LooksLikeBaseUrl(*baseUrl)) {
        core::Error why{baseUrl ? "invalid account service URL " + *baseUrl : MissingBaseUrlText()};
        core::Logf("Failed to create request to send stats on broadcast stop event: %v", why);
        return;
    }
    net::HttpRequest req;
    req.method = "POST";
    req.url = *baseUrl + "/system/event/statistic/broadcast";
    req.body = encoded + "\n";
    req.maxBodyBytes = kMaxAnswerBytes;
    req.connectTimeout = settings_.connectTimeout;
    req.stallTimeout = settings_.stallTimeout;
    req.headers = {{"Accept-Language", "en"}, {"Content-Type", kJson}, {"Authorization", authHeader}};
    auto resp = http_->Send(req);
    if (!resp) {
        core::Logf("Failed to send stats on broadcast stop event: %v", resp.error());
        return;
    }
    BasicResponse env{};
    // A decoding failure does not end the call: the envelope is still logged as it stands, and the
    // last message follows unless its code is the success code.
    if (auto st = core::json::DecodeInto(resp->body, env); !st)
        core::Logf("Failed to unmarshal response of sending stats on broadcast stop event: %v", st.error());
    core::Logf("Sending stats on broadcast stop event result: %v", env);
    if (env.Code != kSuccessCode)
        core::Logf("Quorvel failed to receive stats on broadcast stop event with error code %d and message: %s",
                   env.Code, env.Message);
}

}  // namespace account
