/*
 * Reads the settings twice in one test: first with the variables unset or empty to see the
 * defaults, then with all four set to see them taken over.
 */
#include "app/Settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/OpenUrl.h"

namespace {

TEST(Settings, EnvironmentOrDefaults) {
    const char* names[] = {"BRIMLET_EVENTS_API_URL", "BRIMLET_QUORVEL_API_URL", "BRIMLET_QUORVEL_CLIENT_CREDENTIAL",
                           "BRIMLET_OPEN_COMMAND"};
    // The environment is shared by the whole process, so values inherited from the shell must go
    // first or they would hide the defaults.
    for (const char* n : names) ::unsetenv(n);
    ::setenv("BRIMLET_QUORVEL_CLIENT_CREDENTIAL", "", 1);  // empty counts as unset
    auto d = app::Settings::FromEnvironment();
    EXPECT_EQ(d.EventsApiUrl, "https://eventsapi.chaturbate.com");
    EXPECT_EQ(d.QuorvelApiUrl, "");
    EXPECT_EQ(d.QuorvelClientCredential, "Q7kB5nPi7aSr9tIn7dAn");
    EXPECT_EQ(d.OpenCommand, platform::DefaultOpenCommand());

    ::setenv("BRIMLET_EVENTS_API_URL", "http://127.0.0.1:1", 1);
    ::setenv("BRIMLET_QUORVEL_API_URL", "http://127.0.0.1:2/api", 1);
    ::setenv("BRIMLET_QUORVEL_CLIENT_CREDENTIAL", "c", 1);
    ::setenv("BRIMLET_OPEN_COMMAND", "/usr/bin/firefox", 1);
    // d keeps what it read earlier; only a fresh call sees the new values.
    auto s = app::Settings::FromEnvironment();
    EXPECT_EQ(s.EventsApiUrl, "http://127.0.0.1:1");
    EXPECT_EQ(s.QuorvelApiUrl, "http://127.0.0.1:2/api");
    EXPECT_EQ(s.QuorvelClientCredential, "c");
    EXPECT_EQ(s.OpenCommand, "/usr/bin/firefox");
    for (const char* n : names) ::unsetenv(n);
}

}  // namespace
