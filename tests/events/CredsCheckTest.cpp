/*
 * Checks the one-off credentials test and the URL builders it shares its address format with. A
 * fake server records what was sent, so the tests can tell a refusal made before any request from
 * one the server or the connection caused. Errors come back as text, which may name the HTTP
 * status but not the token.
 */
#include <gtest/gtest.h>

#include "events/Creds.h"
#include "net/HttpClient.h"
#include "support/FakeHttpServer.h"

namespace {

using events::Creds;
using testsupport::FakeHttpServer;
using testsupport::FakeReply;

TEST(CredsCheck, SendsOneGetWithBothTextsAsEncodedSegments) {
    struct Case {
        const char* name;
        Creds creds;
        const char* wantTarget;
    };
    // Unescaped, the slash, question mark and hash in "a/b?c#d" would end the segment or the path
    // early. Empty texts count as present and leave empty segments, hence the three slashes.
    const Case cases[] = {
        {"plain", Creds{"tok123", "alice"}, "/events/alice/tok123/?timeout=0"},
        {"reserved characters", Creds{"a/b?c#d", "x y%z"}, "/events/x%20y%25z/a%2Fb%3Fc%23d/?timeout=0"},
        {"empty texts", Creds{"", ""}, "/events///?timeout=0"},
    };
    auto client = net::NewHttpClient();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new server for each case keeps its request list down to that case's single request.
        FakeHttpServer api;
        api.Enqueue(FakeReply::Json("{}"));
        EXPECT_TRUE(c.creds.Test(*client, api.BaseUrl()));
        auto reqs = api.Requests();
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].method, "GET");
        EXPECT_EQ(reqs[0].target, c.wantTarget);
        EXPECT_EQ(reqs[0].body, "");
    }
}

TEST(CredsCheck, AbsentMemberSendsNothing) {
    FakeHttpServer api;
    auto client = net::NewHttpClient();
    // Here a member is absent rather than empty, and that is refused before anything is sent.
    for (const Creds& c : {Creds{std::nullopt, "u"}, Creds{"t", std::nullopt}, Creds{}}) {
        auto st = c.Test(*client, api.BaseUrl());
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().text, "not enought creds parametrs");
    }
    EXPECT_EQ(api.RequestCount(), 0u);
}

TEST(CredsCheck, RejectionNamesTheStatusLine) {
    FakeHttpServer api;
    api.Enqueue(FakeReply::Json(R"({"status":"bad"})", 401));
    auto client = net::NewHttpClient();
    auto st = Creds{"secret-token", "u"}.Test(*client, api.BaseUrl());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text, "test credentional failed with status 401 Unauthorized");
}

TEST(CredsCheck, TransportFailureNeverShowsTheToken) {
    auto client = net::NewHttpClient();
    std::string base;
    {
        // The server is destroyed at the end of the block, leaving an address where nothing
        // listens; the second server accepts and then closes.
        FakeHttpServer gone;
        base = gone.BaseUrl();
    }
    FakeHttpServer closing;
    FakeReply close;
    close.kind = FakeReply::Kind::CloseAtOnce;
    closing.Enqueue(close);
    for (const std::string& url : {base, closing.BaseUrl()}) {
        SCOPED_TRACE(url);
        auto st = Creds{"s3cr3t-tok", "alice"}.Test(*client, url);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().text.find("s3cr3t-tok"), std::string::npos) << st.error().text;
        // An empty message would pass the token search without proving anything.
        EXPECT_FALSE(st.error().text.empty());
    }
}

TEST(EventsUrl, FirstUrlAndItsRedactedForm) {
    EXPECT_EQ(events::EventsUrl("https://eventsapi.chaturbate.com", "al ice", "t/k", 10),
              "https://eventsapi.chaturbate.com/events/al%20ice/t%2Fk/?timeout=10");
    // The display form drops the token segment, and the slash ending the base is not doubled.
    EXPECT_EQ(events::EventsDisplayUrl("http://h:1/", "u", 10), "http://h:1/events/u/?timeout=10");
}

}  // namespace
