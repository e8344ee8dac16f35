/*
 * Checks how an address text is parsed and how the result feeds the email check. The first test
 * runs ParseMailbox over a table of accepted and refused texts. The second drives
 * Client::IsEmailCorrect with a resolver that records its questions, which shows that parsing and
 * the need for a dot in the domain come before any lookup. The last calls the system resolver
 * directly.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "account/Client.h"
#include "account/Mailbox.h"

namespace {

TEST(MailboxTest, AcceptsExactlyOneMailbox) {
    struct Case {
        std::string text;
        bool ok;
        std::string domain;  // when ok
    };
    const std::vector<Case> cases = {
        {"joe@example.com", true, "example.com"},
        {"joe.smith+tag@mail.example.com", true, "mail.example.com"},
        {"Joe Smith <joe@example.com>", true, "example.com"},
        {"<joe@example.com>", true, "example.com"},
        {"\"Smith, Joe\" <joe@example.com>", true, "example.com"},
        {"John Q. Public <jqp@example.com>", true, "example.com"},
        {"\"joe smith\"@example.com", true, "example.com"},
        {"\"a@b\"@example.com", true, "example.com"},
        {"\"esc\\\"aped\"@example.com", true, "example.com"},
        {"joe@example.com (Joe at work)", true, "example.com"},
        {"(hi (nested)) joe@example.com", true, "example.com"},
        {"Joe (the (great)) <joe@example.com>", true, "example.com"},
        {"  joe@example.com  ", true, "example.com"},
        {"Joe\r\n <joe@example.com>", true, "example.com"},
        {"joe@[192.168.0.1]", true, "[192.168.0.1]"},
        {"J\xC3\xB6rg <j\xC3\xB6rg@example.com>", true, "example.com"},
        {"!#$%&'*+-/=?^_`{|}~@example.com", true, "example.com"},
        {"joe@localhost", true, "localhost"},

        {"", false, ""},
        {"joe", false, ""},
        {"joe@", false, ""},
        {"@example.com", false, ""},
        {"joe@@example.com", false, ""},
        {"joe..x@example.com", false, ""},
        {".joe@example.com", false, ""},
        {"joe.@example.com", false, ""},
        {"joe@example..com", false, ""},
        {"joe@.example.com", false, ""},
        {"joe@example.com.", false, ""},
        {"joe smith@example.com", false, ""},
        {"joe@exa mple.com", false, ""},
        {"Joe <joe@example.com", false, ""},
        {"Joe joe@example.com>", false, ""},
        {"Joe <joe@example.com> trailing", false, ""},
        {"a@example.com, b@example.com", false, ""},
        {"Joe <a@example.com>, Ann <b@example.com>", false, ""},
        {"\"unterminated@example.com", false, ""},
        {"joe@example.com (unclosed", false, ""},
        {"Joe\r\n<joe@example.com>", false, ""},
        {"joe@example.com\r\n", false, ""},
        {"a\"b@example.com", false, ""},
        {"joe@[1.2.3.4", false, ""},
        {"<<joe@example.com>>", false, ""},
        {"Joe <>", false, ""},
        {"joe\x01@example.com", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string domain;
        EXPECT_EQ(account::ParseMailbox(c.text, &domain), c.ok);
        // The table sets no expectation for domain after a refusal, so it is compared for accepted
        // rows only.
        if (c.ok) {
            EXPECT_EQ(domain, c.domain);
        }
    }
}

TEST(MailboxTest, EmailCheckNeedsDottedDomainThatResolves) {
    // Declared before the client because the resolver holds a reference to it and must not outlive
    // it.
    std::vector<std::string> asked;
    account::ClientSettings s;
    s.baseUrl = "http://127.0.0.1:1";
    s.resolveHost = [&](const std::string& host) {
        asked.push_back(host);
        return host == "example.com";
    };
    account::Client c(net::NewHttpClient(), s);
    EXPECT_TRUE(c.IsEmailCorrect("Ann <ann@example.com>"));
    EXPECT_FALSE(c.IsEmailCorrect("ann@example.org"));
    // Passes the parser, as the joe@localhost row above shows, but has no dot, so it is refused
    // without a lookup.
    EXPECT_FALSE(c.IsEmailCorrect("ann@localhost"));
    EXPECT_FALSE(c.IsEmailCorrect("not an address"));
    // Only syntactically sound, dotted domains reach the resolver.
    EXPECT_EQ(asked, (std::vector<std::string>{"example.com", "example.org"}));
}

// Neither name needs a name server: the hosts file and an empty name.
TEST(MailboxTest, SystemResolverAnswersForLocalhostAndRefusesAnEmptyName) {
    EXPECT_TRUE(account::ResolveWithSystem("localhost"));
    EXPECT_FALSE(account::ResolveWithSystem(""));
}

}  // namespace
