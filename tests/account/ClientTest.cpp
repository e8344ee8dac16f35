/*
 * Drives the account client against a local fake HTTP server and checks both directions: the bytes
 * it sends, and the results, errors and log lines it makes of the answers. Most tests queue a
 * reply first, then make the call, then read back what the server recorded. The fixture swaps host
 * lookup for a fixed set of names, so the e-mail checks do not depend on DNS. Rules shared by
 * several calls are tested from tables that run the same answers or inputs through each call
 * listed.
 */
#include "account/Client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "account/TimeText.h"
#include "support/FakeHttpServer.h"
#include "support/TestSupport.h"

namespace {

using account::CallResult;
using account::Client;
using account::CompositeHTTPError;
using account::QuorvelUserDTO;
using testsupport::FakeHttpServer;
using testsupport::FakeReply;

// The value has two spaces and a trailing word, so a client that split it or rebuilt it from a
// type and a token would fail the comparisons, which expect it unchanged.
constexpr const char* kAuth = "bearer tok-1 x";

// GoogleTest builds a new fixture object for each test, so the server, its request count, the
// recorded lookups and the client start fresh and no test sees the requests of another.
class ClientTest : public ::testing::Test {
protected:

    // Passing nullopt gives a client without an address. The lookup callback keeps a pointer to
    // the fixture, so a client made here must not make calls after its test has ended.
    std::shared_ptr<Client> MakeClient(std::optional<std::string> baseUrl) {
        account::ClientSettings s;
        s.baseUrl = std::move(baseUrl);
        s.clientCredential = "CRED";
        s.resolveHost = [this](const std::string& host) {
            // The lookup runs during a call, and one test makes a call from a second thread, so
            // the list is written under the mutex.
            std::lock_guard lk(mu);
            lookups.push_back(host);
            return resolvable.count(host) > 0;
        };
        return account::NewClient(http, s);
    }
    // The client is created on first use and then kept. Tests that change its address depend on
    // getting the same object back from each later call.
    Client& C() {
        if (!client) client = MakeClient(server.BaseUrl());
        return *client;
    }
    // Uses EXPECT because ASSERT cannot be used in a function that returns a value. If nothing was
    // recorded, an empty record is returned, so the caller's checks fail instead of reading past
    // the end.
    testsupport::RecordedRequest Only() {
        EXPECT_EQ(server.RequestCount(), 1u);
        auto r = server.Requests();
        return r.empty() ? testsupport::RecordedRequest{} : r.back();
    }

    // Members are destroyed in reverse order, so the server outlives the HTTP client and the
    // account client declared after it.
    FakeHttpServer server;
    std::shared_ptr<net::HttpClient> http = net::NewHttpClient();
    std::shared_ptr<Client> client;
    std::mutex mu;
    std::set<std::string> resolvable{"example.com", "mail.example.org"};
    std::vector<std::string> lookups;
};

// The user's text and the cause are compared separately because they can differ: a missing address
// shows the user a general text while the cause names the setting. The code is the client's own
// and not the status of the answer; a refusal sent with status 401 still gives 424.
void ExpectError(const CompositeHTTPError& e, int code, const std::string& user, const std::string& cause) {
    EXPECT_EQ(e.HTTPCode, code);
    EXPECT_EQ(e.ErrorMessageForUser, user);
    EXPECT_EQ(e.Error(), cause);
}

TEST_F(ClientTest, RegisterAndResetSendSortedFormsWithLanguageHeader) {
    server.Enqueue(FakeReply::Json(R"({"code":1000,"message":"ok"})"));
    auto r = C().RegisterUser({"Ann Lee <ann+x@example.com>", "p a&s=s1"});
    EXPECT_TRUE(r);
    auto req = Only();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/system/user/register/email");
    EXPECT_EQ(req.Header("Accept-Language"), "en");
    EXPECT_EQ(req.Header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_FALSE(req.HasHeader("Authorization"));
    // The keys are in alphabetical order and the values are form-encoded: a space becomes '+', a
    // real '+' becomes %2B, and '&' and '=' inside the password become %26 and %3D, so they cannot
    // be read as separators. The address goes out whole, display name included.
    EXPECT_EQ(req.body, "email=Ann+Lee+%3Cann%2Bx%40example.com%3E&ignoreVerifyEmail=true&password=p+a%26s%3Ds1");
    // Only the domain of the address inside the angle brackets is looked up, and once. This is
    // compared before the reset call below, which checks its own address and would add to the
    // list.
    EXPECT_EQ(lookups, std::vector<std::string>{"example.com"});

    server.Enqueue(FakeReply::Json(R"({"code":1000,"message":"ok"})"));
    EXPECT_TRUE(C().ResetPassword({"ann@example.com", "secret1"}));
    auto reqs = server.Requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].target, "/system/user/password/reset/email");
    EXPECT_EQ(reqs[1].body, "email=ann%40example.com&password=secret1");
}

TEST_F(ClientTest, LoginSendsJsonBodyInOrderAndStampsLocalStartTime) {
    // The answer carries a creation time in 2001, far from the test's own clock, so the range
    // check at the end passes only if the client replaced it with local time. The unknown key
    // "extra" must not make decoding fail.
    server.Enqueue(FakeReply::Json(
        R"({"code":1000,"message":"","data":{"access_token":"A","token_type":"bearer","refresh_token":"R",)"
        R"("expires_in":3600,"scope":"all","created_at":"2001-02-03T04:05:06Z","extra":1}})"));
    auto before = std::chrono::system_clock::now();
    auto tok = C().LoginUser({"ann@example.com", "pa\"ss<1"});
    auto after = std::chrono::system_clock::now();
    ASSERT_TRUE(tok) << tok.error().Error();
    auto req = Only();
    EXPECT_EQ(req.target, "/auth/login/json");
    EXPECT_EQ(req.Header("Content-Type"), "application/json");
    EXPECT_FALSE(req.HasHeader("Authorization"));
    EXPECT_EQ(req.body,
              R"({"authorization":"Basic CRED","grantType":"password","password":"pa\"ss\u003c1","username":"ann@example.com"})");
    EXPECT_EQ(tok->AccessToken, "A");
    EXPECT_EQ(tok->TokenType, "bearer");
    EXPECT_EQ(tok->RefreshToken, "R");
    EXPECT_EQ(tok->ExpiresIn, 3600);
    EXPECT_EQ(tok->Scope, "all");
    ASSERT_TRUE(tok->CreationTime);
    auto created = account::ParseRfc3339(*tok->CreationTime);
    ASSERT_TRUE(created) << *tok->CreationTime;
    // The time is read back from text, which may hold fewer digits than the clock. Cutting digits
    // moves a time back: .1234567 s written as .123456 reads 0.7 microseconds early. The lower
    // bound therefore gives way by one microsecond; the upper bound needs no slack.
    EXPECT_GE(*created, before - std::chrono::microseconds(1));
    EXPECT_LE(*created, after);
}

TEST_F(ClientTest, RefreshSendsFormAndPassesAuthorizationUnchanged) {
    // This answer has no creation time, yet the token must have one at the end: the local stamp
    // does not depend on the service sending a value to replace.
    server.Enqueue(FakeReply::Json(R"({"code":1000,"message":"","data":{"access_token":"B","expires_in":5}})"));
    auto tok = C().RefreshToken(kAuth, "ref tok/1");
    ASSERT_TRUE(tok) << tok.error().Error();
    auto req = Only();
    EXPECT_EQ(req.target, "/auth/refresh/oauth/token");
    EXPECT_EQ(req.Header("Authorization"), kAuth);
    EXPECT_EQ(req.Header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(req.body, "grant_type=refresh_token&refresh_token=ref+tok%2F1");
    EXPECT_EQ(tok->AccessToken, "B");
    EXPECT_TRUE(tok->CreationTime && account::ParseRfc3339(*tok->CreationTime));
}

// The service's creation time is replaced by the local one, but it is still parsed first. A text
// that is no RFC 3339 time makes the whole answer undecodable, so the login fails with 500
// although the envelope's code is 1000.
TEST_F(ClientTest, LoginAnswerWithMalformedCreationTimeIsUndecodable) {
    server.Enqueue(FakeReply::Json(R"({"code":1000,"message":"","data":{"access_token":"A","created_at":"yesterday"}})"));
    auto tok = C().LoginUser({"ann@example.com", "secret1"});
    ASSERT_FALSE(tok);
    EXPECT_EQ(tok.error().HTTPCode, 500);
    EXPECT_EQ(tok.error().ErrorMessageForUser, "Internal server error");
}

TEST_F(ClientTest, ReadCallsUseTheirPathsAndDecodeLists) {
    // The platform id is text here and a number in the streamer answer below; each must decode
    // into the type of its own record. The keys of modes 2 to 8 are absent, which must not be an
    // error.
    server.Enqueue(FakeReply::Json(
        R"({"code":1000,"message":"","data":[{"productId":"7","platformId":"11111","mode1Token":10,"mode1Duration":3,"mode9Duration":99,"id":"r1","userId":"u1"}]})"));
    auto rules = C().GetTipRules(kAuth);
    ASSERT_TRUE(rules) << rules.error().Error();
    ASSERT_EQ(rules->size(), 1u);
    EXPECT_EQ((*rules)[0].ProductId, "7");
    EXPECT_EQ((*rules)[0].Mode1Token, 10);
    EXPECT_EQ((*rules)[0].Mode9Duration, 99);
    EXPECT_EQ((*rules)[0].Id, "r1");

    // This envelope and the next two have no message, which is accepted when the code is 1000 and
    // data is present.
    server.Enqueue(FakeReply::Json(R"({"code":1000,"data":[{"url":"u","icon":"i","title":"Chaturbate","id":"11111"}]})"));
    auto platforms = C().GetStreamerPlatform(kAuth);
    ASSERT_TRUE(platforms);
    ASSERT_EQ(platforms->size(), 1u);
    EXPECT_EQ((*platforms)[0].Title, "Chaturbate");

    server.Enqueue(FakeReply::Json(
        R"({"code":1000,"data":[{"userId":"u","platformId":11111,"id":"p","platformUserName":"ann","platformToken":"T","platformPage":"pg"}]})"));
    auto params = C().GetStreamerParams(kAuth);
    ASSERT_TRUE(params);
    ASSERT_EQ(params->size(), 1u);
    EXPECT_EQ((*params)[0].PlatformId, 11111);
    EXPECT_EQ((*params)[0].PlatformToken, "T");

    server.Enqueue(FakeReply::Json(R"({"code":1000,"data":[{"productId":9,"name":"N","motor2":2,"inUse":true}]})"));
    auto products = C().GetProductsList(kAuth);
    ASSERT_TRUE(products);
    ASSERT_EQ(products->size(), 1u);
    EXPECT_EQ((*products)[0].ProductId, 9);
    EXPECT_TRUE((*products)[0].InUse);

    auto reqs = server.Requests();
    ASSERT_EQ(reqs.size(), 4u);
    // Listed in the order of the calls above, since the requests are matched by index. The tip
    // rules call is the one that adds a query.
    const char* paths[] = {"/system/streamer/platform/tip?platformId=11111", "/system/streamer/platform",
                           "/system/streamer", "/system/product"};
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(paths[i]);
        EXPECT_EQ(reqs[i].method, "GET");
        EXPECT_EQ(reqs[i].target, paths[i]);
        EXPECT_EQ(reqs[i].Header("Authorization"), kAuth);
        EXPECT_EQ(reqs[i].Header("Accept-Language"), "en");
        EXPECT_FALSE(reqs[i].HasHeader("Content-Type"));
        EXPECT_TRUE(reqs[i].body.empty());
    }
}

// Runs one call and reports its error (or none).
using Call = std::function<std::optional<CompositeHTTPError>(Client&)>;
// The calls return results of different types. Reducing each to an optional error lets one table
// hold them under a single signature. The error is returned by value, so it outlives the temporary
// result it came from.
template <class R>
std::optional<CompositeHTTPError> ErrorOf(const R& r) {
    if (r) return std::nullopt;
    return r.error();
}

// Groups the calls by what they need from the envelope's data: Plain needs none, Token needs an
// object, List takes an empty list as success, and TipRules turns an empty list into its own 404.
enum class Kind { Plain, Token, List, TipRules };
struct NamedCall {
    const char* name;
    Call call;
    const char* refusal;
    Kind kind;
};

// The inputs pass the client's own checks, so the outcome depends on the answer or the address
// alone. The refusal texts are templates for Fill. SendStats is not listed, as its outcome is
// checked through the log in a test of its own.
std::vector<NamedCall> AllCalls() {
    return {
        {"register", [](Client& c) { return ErrorOf(c.RegisterUser({"ann@example.com", "secret1"})); },
         "failed registration with error (code: %d, message: %s)", Kind::Plain},
        {"reset", [](Client& c) { return ErrorOf(c.ResetPassword({"ann@example.com", "secret1"})); },
         "failed reset password with error (code: %d, message: %s)", Kind::Plain},
        {"login", [](Client& c) { return ErrorOf(c.LoginUser({"ann@example.com", "secret1"})); },
         "failed login with error (code: %d, message: %s)", Kind::Token},
        {"refresh", [](Client& c) { return ErrorOf(c.RefreshToken(kAuth, "r")); },
         "failed token refresh with error (code: %d, message: %s)", Kind::Token},
        {"tip rules", [](Client& c) { return ErrorOf(c.GetTipRules(kAuth)); },
         "failed get tip rules with error (code: %d, message: %s)", Kind::TipRules},
        {"platforms", [](Client& c) { return ErrorOf(c.GetStreamerPlatform(kAuth)); },
         "failed get platforms with error (code: %d, message: %s)", Kind::List},
        {"streamer", [](Client& c) { return ErrorOf(c.GetStreamerParams(kAuth)); },
         "failed get streamer params with error (code: %d, message: %s)", Kind::List},
        {"products", [](Client& c) { return ErrorOf(c.GetProductsList(kAuth)); },
         "failed get products list with error (code: %d, message: %s)", Kind::List},
    };
}

// Replaces the first "%d" and the first "%s", so the format must contain both; without one,
// replace would throw. With "7" and "nope", the login text ends in "(code: 7, message: nope)".
std::string Fill(std::string format, const std::string& code, const std::string& msg) {
    format.replace(format.find("%d"), 2, code);
    format.replace(format.find("%s"), 2, msg);
    return format;
}

TEST_F(ClientTest, EnvelopeIsJudgedByCodeAndDataNeverByStatus) {
    enum class Want { Ok, Refused1000, Refused7, Internal, NoRules };
    struct Case {
        const char* name;
        int status;
        std::string body;
        std::string contentType;
        // By kind of call: register/reset, login/refresh, other lists, tip rules.
        Want plain, token, list, tipRules;
    };
    using W = Want;
    // Reading a row: for "data null", a registration succeeds because it needs no data, while a
    // login is refused with 424 and a text that quotes code 1000 and message "m". The 503 row
    // expects the same as the "data []" row above it, which shows that the status plays no part.
    const std::vector<Case> cases = {
        {"another code", 200, R"({"code":7,"message":"bad \"thing\"","data":null})", "application/json",
         W::Refused7, W::Refused7, W::Refused7, W::Refused7},
        {"data null", 200, R"({"code":1000,"message":"m","data":null})", "application/json", W::Ok,
         W::Refused1000, W::Refused1000, W::Refused1000},
        {"data missing", 200, R"({"code":1000,"message":"m"})", "application/json", W::Ok, W::Refused1000,
         W::Refused1000, W::Refused1000},
        // An empty list is present data; it is not a token record.
        {"data []", 200, R"({"code":1000,"message":"m","data":[]})", "application/json", W::Ok, W::Internal, W::Ok,
         W::NoRules},
        {"error status but good envelope", 503, R"({"code":1000,"message":"m","data":[]})", "application/json",
         W::Ok, W::Internal, W::Ok, W::NoRules},
        {"html page", 502, "<html><body>Bad gateway</body></html>", "text/html", W::Internal, W::Internal,
         W::Internal, W::Internal},
        {"html with 200", 200, "<html></html>", "text/html", W::Internal, W::Internal, W::Internal, W::Internal},
        {"empty body", 200, "", "text/plain", W::Internal, W::Internal, W::Internal, W::Internal},
        {"wrong member type", 200, R"({"code":"1000"})", "application/json", W::Internal, W::Internal,
         W::Internal, W::Internal},
    };
    // Eight calls times nine answers, through one client, so a broken answer must also leave the
    // client fit for the next call.
    for (const auto& call : AllCalls()) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(call.name) + ": " + c.name);
            FakeReply reply = FakeReply::Json(c.body, c.status);
            reply.contentType = c.contentType;
            server.Enqueue(reply);
            auto err = call.call(C());
            Want want = call.kind == Kind::Plain   ? c.plain
                        : call.kind == Kind::Token ? c.token
                        : call.kind == Kind::List  ? c.list
                                                   : c.tipRules;
            switch (want) {
                case Want::Ok:
                    // The text after << is evaluated only when the check fails, which is when an
                    // error exists, so the empty optional is not read on success.
                    EXPECT_FALSE(err) << err->Error();
                    break;
                case Want::Refused1000:
                    // ASSERT leaves the whole test at once. That is needed because the next line
                    // reads the error, but it also skips the combinations still to come.
                    ASSERT_TRUE(err);
                    ExpectError(*err, 424, Fill(call.refusal, "1000", "m"), Fill(call.refusal, "1000", "m"));
                    break;
                case Want::Refused7:
                    ASSERT_TRUE(err);
                    ExpectError(*err, 424, Fill(call.refusal, "7", "bad \"thing\""),
                                Fill(call.refusal, "7", "bad \"thing\""));
                    break;
                case Want::Internal:
                    ASSERT_TRUE(err);
                    EXPECT_EQ(err->HTTPCode, 500);
                    EXPECT_EQ(err->ErrorMessageForUser, "Internal server error");
                    // The cause depends on how decoding failed, so it is only required to say
                    // something.
                    EXPECT_FALSE(err->Error().empty());
                    break;
                case Want::NoRules:
                    ASSERT_TRUE(err);
                    ExpectError(*err, 404, "no tip rules found", "no tip rules found");
                    break;
            }
        }
    }
}

// The code is judged before the data: a usable token beside code 7 is ignored, and the status 401
// does not change the 424 of a refusal.
TEST_F(ClientTest, TokenCallsRefuseCode7WithAnyData) {
    server.Enqueue(FakeReply::Json(R"({"code":7,"message":"nope","data":{"access_token":"A"}})", 401));
    auto tok = C().LoginUser({"ann@example.com", "secret1"});
    ASSERT_FALSE(tok);
    ExpectError(tok.error(), 424, "failed login with error (code: 7, message: nope)",
                "failed login with error (code: 7, message: nope)");
}

TEST_F(ClientTest, InputChecksComeFirstAndStopTheCall) {
    const std::string pwdMsg = "password can't be less than 6 characters long or longer than 18 characters";
    const std::string two = "\xC3\xA9";  // one two-byte character
    // Password length counts bytes, not characters. Six of these characters are 12 bytes and pass;
    // ten are 20 bytes and fail the limit of 18, although ten characters would fit.
    std::string six2, ten2;
    for (int i = 0; i < 6; ++i) six2 += two;
    for (int i = 0; i < 10; ++i) ten2 += two;
    struct Case {
        const char* name;
        QuorvelUserDTO user;
        std::string wantMessage;  // empty: passes the checks
    };
    // The password is checked before the address, so the row with both wrong expects the password
    // text. A comma inside a quoted display name does not split the address, while a bare comma
    // makes two mailboxes and is refused.
    const std::vector<Case> cases = {
        {"5 bytes", {"ann@example.com", "12345"}, pwdMsg},
        {"6 bytes", {"ann@example.com", "123456"}, ""},
        {"18 bytes", {"ann@example.com", std::string(18, 'x')}, ""},
        {"19 bytes", {"ann@example.com", std::string(19, 'x')}, pwdMsg},
        {"6 two-byte characters", {"ann@example.com", six2}, ""},
        {"10 two-byte characters", {"ann@example.com", ten2}, pwdMsg},
        {"bad password and bad e-mail", {"not an e-mail", "123"}, pwdMsg},
        {"no dot in domain", {"ann@localhost", "secret1"}, "incorrect email ('ann@localhost') received"},
        {"domain does not resolve", {"ann@nowhere.invalid", "secret1"},
         "incorrect email ('ann@nowhere.invalid') received"},
        {"two mailboxes", {"a@example.com, b@example.com", "secret1"},
         "incorrect email ('a@example.com, b@example.com') received"},
        {"display name", {"\"Lee, Ann\" <ann@mail.example.org>", "secret1"}, ""},
    };
    using Fn = std::function<std::optional<CompositeHTTPError>(Client&, const QuorvelUserDTO&)>;
    const std::vector<std::pair<const char*, Fn>> calls = {
        {"register", [](Client& c, const QuorvelUserDTO& u) { return ErrorOf(c.RegisterUser(u)); }},
        {"reset", [](Client& c, const QuorvelUserDTO& u) { return ErrorOf(c.ResetPassword(u)); }},
        {"login", [](Client& c, const QuorvelUserDTO& u) { return ErrorOf(c.LoginUser(u)); }},
    };
    // A standing handler is used instead of queued replies because refused inputs send no request
    // and would leave their replies for later cases. The token in the data satisfies the login;
    // the other two calls succeed without looking at it.
    server.SetHandler([](const testsupport::RecordedRequest&) {
        return FakeReply::Json(R"({"code":1000,"message":"","data":{"access_token":"A"}})");
    });
    for (const auto& [callName, fn] : calls) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(callName) + ": " + c.name);
            // The count grows across the cases, so each case compares with its own starting value:
            // one more when the input passes, no change when it is refused.
            auto sentBefore = server.RequestCount();
            auto err = fn(C(), c.user);
            if (c.wantMessage.empty()) {
                EXPECT_FALSE(err) << err->Error();
                ASSERT_EQ(server.RequestCount(), sentBefore + 1);
            } else {
                ASSERT_TRUE(err);
                ExpectError(*err, 400, c.wantMessage, c.wantMessage);
                EXPECT_EQ(server.RequestCount(), sentBefore);
            }
        }
    }
}

TEST_F(ClientTest, MissingBaseUrlFailsEveryCallWithTheInternalError) {
    auto c = MakeClient(std::nullopt);
    for (const auto& call : AllCalls()) {
        SCOPED_TRACE(call.name);
        auto err = call.call(*c);
        ASSERT_TRUE(err);
        ExpectError(*err, 500, "Internal server error", "BRIMLET_QUORVEL_API_URL is not set");
    }
    EXPECT_EQ(server.RequestCount(), 0u);

    // The capture starts after the calls, so it holds only what the settings check logs. Settings
    // with an address add no line, which leaves the single message from the empty ones.
    testsupport::LogCapture log;
    account::ClientSettings none;
    account::LogSettingsProblems(none);
    account::ClientSettings some;
    some.baseUrl = "https://api.example.com";
    account::LogSettingsProblems(some);
    EXPECT_EQ(log.Messages(),
              std::vector<std::string>{"Quorvel account service calls will fail: BRIMLET_QUORVEL_API_URL is not set"});
}

TEST_F(ClientTest, MisbehavingServiceGivesInternalErrorsWithoutBlockingOthers) {
    FakeReply mid = FakeReply::Json(std::string(4000, 'x'));
    mid.kind = FakeReply::Kind::CloseMidBody;
    FakeReply closed;
    closed.kind = FakeReply::Kind::CloseAtOnce;
    // This body is a well-formed envelope without data, which would give a 424 refusal if it were
    // read to the end. The 500 expected below shows that its 17 MiB were turned down for size.
    FakeReply huge = FakeReply::Json(R"({"code":1000,"message":")" + std::string(17 * 1024 * 1024, 'x') + "\"}");
    for (const FakeReply& r : {mid, closed, huge}) {
        server.Enqueue(r);
        auto err = ErrorOf(C().GetProductsList(kAuth));
        ASSERT_TRUE(err);
        EXPECT_EQ(err->HTTPCode, 500);
        EXPECT_EQ(err->ErrorMessageForUser, "Internal server error");
        // The cause must not repeat the token from the Authorization header.
        EXPECT_EQ(err->Error().find("tok-1"), std::string::npos) << err->Error();
    }

    // A hanging service holds only its own caller, and only until nothing
    // has moved for the stall limit.
    account::ClientSettings quick;
    // A second client with a one-second stall limit. It shares the HTTP client with C(), so the
    // test also shows that a hung call does not hold up others on the same HTTP client.
    quick.baseUrl = server.BaseUrl();
    quick.stallTimeout = std::chrono::seconds(1);
    auto quickClient = account::NewClient(http, quick);
    FakeReply stall = FakeReply::Json(R"({"code":1000,"data":[]})");
    stall.stall = true;
    server.Enqueue(stall);
    std::atomic<bool> done{false};
    std::optional<CompositeHTTPError> hung;
    std::thread t([&] {
        hung = ErrorOf(quickClient->GetProductsList(kAuth));
        done = true;
    });
    // The first call must have taken the stalling reply before the next one is queued, or the two
    // calls could receive each other's replies.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return server.Stalled() == 1; }));
    server.Enqueue(FakeReply::Json(R"({"code":1000,"data":[]})"));
    EXPECT_TRUE(C().GetStreamerPlatform(kAuth));
    // The other call has already returned while this one still hangs, which proves that the two do
    // not wait for each other.
    EXPECT_FALSE(done.load());
    EXPECT_TRUE(testsupport::WaitUntil([&] { return done.load(); }, std::chrono::seconds(10)));
    // Joined before the error is read, so the other thread has finished writing it.
    t.join();
    ASSERT_TRUE(hung);
    EXPECT_EQ(hung->HTTPCode, 500);
    EXPECT_EQ(hung->ErrorMessageForUser, "Internal server error");
    EXPECT_NE(hung->Error().find("too slow"), std::string::npos) << hung->Error();
    server.ReleaseStalled(true);
}

TEST_F(ClientTest, SendStatsPostsTheRecordAndLogsTheOutcome) {
    account::BroadcastStats stats{"1.2.3", 2, "MacBookPro18,1", 3600, "ann", "chaturbate", 250};
    const std::string json =
        R"({"appVersion":"1.2.3","platform":2,"model":"MacBookPro18,1","duration":3600,"platformUserName":"ann","streamerPlatform":"chaturbate","token":250})";
    struct Case {
        const char* name;
        FakeReply reply;
        std::vector<std::string> wantAfterBody;
    };
    // An empty string marks the line that ends in the decoder's own text, which is compared by its
    // beginning only. After a failed decode the call carries on with an empty result, hence the
    // two further lines with code 0 and no message.
    const std::vector<Case> cases = {
        {"accepted", FakeReply::Json(R"({"code":1000,"message":"ok"})"),
         {"Sending stats on broadcast stop event result: {1000 ok}"}},
        {"refused", FakeReply::Json(R"({"code":42,"message":"no"})", 500),
         {"Sending stats on broadcast stop event result: {42 no}",
          "Quorvel failed to receive stats on broadcast stop event with error code 42 and message: no"}},
        {"not JSON", FakeReply::Json("<html>", 200),
         {"", "Sending stats on broadcast stop event result: {0 }",
          "Quorvel failed to receive stats on broadcast stop event with error code 0 and message: "}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.Enqueue(c.reply);
        // Created inside the loop, so each case counts only its own log lines.
        testsupport::LogCapture log;
        auto before = server.RequestCount();
        C().SendStats(kAuth, stats);
        ASSERT_EQ(server.RequestCount(), before + 1);
        auto req = server.Requests().back();
        EXPECT_EQ(req.method, "POST");
        EXPECT_EQ(req.target, "/system/event/statistic/broadcast");
        EXPECT_EQ(req.Header("Authorization"), kAuth);
        EXPECT_EQ(req.Header("Content-Type"), "application/json");
        EXPECT_EQ(req.Header("Accept-Language"), "en");
        // The body sent ends in a line feed; the same record in the log does not.
        EXPECT_EQ(req.body, json + "\n");
        auto msgs = log.Messages();
        // The extra one is the record itself, logged before the outcome.
        ASSERT_EQ(msgs.size(), 1 + c.wantAfterBody.size());
        EXPECT_EQ(msgs[0], json);
        for (std::size_t i = 0; i < c.wantAfterBody.size(); ++i) {
            if (c.wantAfterBody[i].empty()) {
                EXPECT_EQ(msgs[1 + i].rfind("Failed to unmarshal response of sending stats on broadcast stop event: ", 0), 0u)
                    << msgs[1 + i];
            } else {
                EXPECT_EQ(msgs[1 + i], c.wantAfterBody[i]);
            }
        }
    }

    testsupport::LogCapture log;
    // With the server gone, the record is still logged first, followed by the transport failure
    // and no result line. The end of that failure depends on the system, so only its beginning is
    // compared. The address in it is the base address without the path.
    server.Stop();
    C().SendStats(kAuth, stats);
    auto msgs = log.Messages();
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[1].rfind("Failed to send stats on broadcast stop event: Post \"" + server.BaseUrl() + "\": ", 0), 0u)
        << msgs[1];

    testsupport::LogCapture log2;
    // Without an address no request is created, yet the record is logged all the same.
    MakeClient(std::nullopt)->SendStats(kAuth, stats);
    EXPECT_EQ(log2.Messages(),
              (std::vector<std::string>{
                  json, "Failed to create request to send stats on broadcast stop event: BRIMLET_QUORVEL_API_URL is not set"}));
}

TEST_F(ClientTest, ANewAddressServesTheCallsThatStartAfterIt) {
    FakeHttpServer second;
    const QuorvelUserDTO user{"a@example.com", "123456"};
    FakeReply stalled = FakeReply::Json(R"({"code":1000,"message":""})");
    stalled.stall = true;
    server.Enqueue(stalled);
    // A call under way at the first address when the address changes.
    auto pending = std::async(std::launch::async, [&] { return C().RegisterUser(user); });
    // The request must have reached the first server before the address changes, or the call could
    // start at the second one. By then the other thread has also created the client, so C() below
    // returns that same object.
    ASSERT_TRUE(server.WaitForRequests(1));
    C().SetBaseUrl(second.BaseUrl());

    second.Enqueue(FakeReply::Json(R"({"code":1000,"message":""})"));
    EXPECT_TRUE(C().ResetPassword(user));
    second.Enqueue(FakeReply::Json(R"({"code":1000,"message":""})"));
    testsupport::LogCapture log;
    C().SendStats(kAuth, account::BroadcastStats{});
    ASSERT_EQ(second.RequestCount(), 2u);
    EXPECT_EQ(second.Requests()[0].target, "/system/user/password/reset/email");
    EXPECT_EQ(second.Requests()[1].target, "/system/event/statistic/broadcast");

    // Released before waiting on the pending call, which cannot finish while its reply is held
    // back.
    server.ReleaseStalled();
    EXPECT_TRUE(pending.get()) << "the call under way finishes where it started";
    // Still one request: the later calls went elsewhere, and the pending call was not sent again.
    EXPECT_EQ(server.RequestCount(), 1u);

    // No address: the calls fail as before any was set.
    C().SetBaseUrl(std::nullopt);
    auto none = C().ResetPassword(user);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().ErrorMessageForUser, "Internal server error");
    // The count has not moved, so clearing the address stops the call before it sends a request
    // and does not fall back to the last address.
    EXPECT_EQ(second.RequestCount(), 2u);
}

}  // namespace
