/*
 * Runs app::ParseCommandLine on argument lists and checks the flags, exit status and text it
 * returns. The parser does not exit by itself: an absent exitStatus means the program may go on
 * with the flags, 0 means that help or the version was asked for, and 2 means a malformed line.
 * Error and usage text arrive in message and the version in output, so the caller decides where to
 * print them. The program name is passed apart from the arguments and appears in the usage as
 * given.
 */
#include "app/CommandLine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(CommandLine, AcceptsTheFlagForms) {
    struct Case {
        std::vector<std::string> args;
        std::int64_t port;
        std::string assets;
    };
    // Numbers follow prefix rules: 0x10 is 16, 010 is octal and gives 8, and an underscore may
    // separate digits, so 1_8080 is 18080. The value begins after the first equals sign, which
    // turns --assets=x=y into "x=y". When a flag is repeated, the last one wins.
    const Case cases[] = {
        {{}, 18080, "./assets"},
        {{"-port", "18081"}, 18081, "./assets"},
        {{"-port=18082", "-assets=/srv/a b"}, 18082, "/srv/a b"},
        {{"--port", "18083", "--assets", "d"}, 18083, "d"},
        {{"--assets=x=y"}, 18080, "x=y"},
        {{"-assets", "-port"}, 18080, "-port"},  // a value may start with a dash
        {{"-port", "0x10"}, 16, "./assets"},
        {{"-port", "010"}, 8, "./assets"},
        {{"-port", "1_8080"}, 18080, "./assets"},
        {{"-port", "-1"}, -1, "./assets"},  // refused later by the system, not by the parser
        {{"-port", "1", "-port", "2"}, 2, "./assets"},
        {{"-port", "1", "rest", "-port", "2"}, 1, "./assets"},  // flags end at the first other argument
        {{"-port", "1", "--", "-port", "2"}, 1, "./assets"},
        {{"-port", "1", "-", "-port", "2"}, 1, "./assets"},
        {{"-version=false", "-port", "3"}, 3, "./assets"},  // a boolean flag set to false
        {{"--version=0", "-assets", "v"}, 18080, "v"},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        SCOPED_TRACE(joined);
        auto cl = app::ParseCommandLine("brimlet-server", c.args);
        ASSERT_FALSE(cl.exitStatus) << cl.message;
        EXPECT_EQ(cl.flags.port, c.port);
        EXPECT_EQ(cl.flags.assets, c.assets);
    }
}

// The message is the error line followed by the complete usage text, and the status is 2.
TEST(CommandLine, RefusesMalformedLinesWithErrorAndUsage) {
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    // "-port=" has an empty value, which fails to parse, whereas "-port" at the end has no value
    // at all and gets a different error. 09 fails because the leading zero makes it octal.
    // 9223372036854775808 is one more than a signed 64-bit integer can hold. Quotes and newlines
    // in a value are shown escaped, and the unknown flag is named with one dash even when two were
    // typed.
    const Case cases[] = {
        {{"-port", "abc"}, "invalid value \"abc\" for flag -port: parse error"},
        {{"-port="}, "invalid value \"\" for flag -port: parse error"},
        {{"-port", "80.5"}, "invalid value \"80.5\" for flag -port: parse error"},
        {{"-port", "1__0"}, "invalid value \"1__0\" for flag -port: parse error"},
        {{"-port", "_10"}, "invalid value \"_10\" for flag -port: parse error"},
        {{"-port", "09"}, "invalid value \"09\" for flag -port: parse error"},
        {{"-port", "9223372036854775808"}, "invalid value \"9223372036854775808\" for flag -port: value out of range"},
        {{"-port", "a\"b\n"}, "invalid value \"a\\\"b\\n\" for flag -port: parse error"},
        {{"-port"}, "flag needs an argument: -port"},
        {{"-x"}, "flag provided but not defined: -x"},
        {{"--verbose=1"}, "flag provided but not defined: -verbose"},
        {{"---port", "1"}, "bad flag syntax: ---port"},
        {{"-=1"}, "bad flag syntax: -=1"},
        {{"-version=yes"}, "invalid boolean value \"yes\" for -version: parse error"},
        {{"--version="}, "invalid boolean value \"\" for -version: parse error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        auto cl = app::ParseCommandLine("brimlet-server", c.args);
        ASSERT_EQ(cl.exitStatus, 2);
        EXPECT_EQ(cl.message, c.error + "\n" + app::Usage("brimlet-server"));
    }
}

// -version is a boolean flag: alone or set to true it prints the version.
TEST(CommandLine, VersionTakesATruthValue) {
    for (const char* arg : {"-version", "--version", "-version=1", "-version=true", "--version=T", "-version=TRUE"}) {
        SCOPED_TRACE(arg);
        // The malformed port after the version flag must go unnoticed: parsing stops at the
        // version flag, so the status is 0 and no error is reported.
        auto cl = app::ParseCommandLine("brimlet-server", {arg, "-port", "abc"});
        ASSERT_EQ(cl.exitStatus, 0) << cl.message;
        EXPECT_EQ(cl.output.rfind("brimlet-server ", 0), 0u) << cl.output;
        EXPECT_EQ(cl.message, "");
    }
}

TEST(CommandLine, HelpPrintsTheUsageAndEndsWithZero) {
    for (const char* h : {"-h", "-help", "--help", "--h"}) {
        SCOPED_TRACE(h);
        // Help also ends the parsing. The port before it is accepted, and the bad one after it is
        // never looked at.
        auto cl = app::ParseCommandLine("./brimlet-server", {"-port", "1", h, "-port", "abc"});
        ASSERT_EQ(cl.exitStatus, 0);
        EXPECT_EQ(cl.message, app::Usage("./brimlet-server"));
    }
    // Pins the listing to the letter, so a new flag or a changed default has to be entered here
    // too. Flags are in alphabetical order, and string defaults are quoted while the number is
    // not.
    EXPECT_EQ(app::Usage("./brimlet-server"),
              "Usage of ./brimlet-server:\n"
              "  -assets string\n"
              "    \tpath to assert directory (default ./assets) (default \"./assets\")\n"
              "  -data string\n"
              "    \tfolder of the settings files, created when missing (default \".\")\n"
              "  -port int\n"
              "    \tserver port (default 18080)\n"
              "  -version\n"
              "    \tprint the version and exit\n");
}

// An installed program has other defaults; flags still win, and the usage
// listing shows the defaults in force.
TEST(CommandLine, DefaultsOfAnInstalledProgramShowInTheUsageAndYieldToFlags) {
    app::Flags installed;
    installed.assets = "/usr/share/brimlet-server/assets";
    installed.data = "/home/p/.config/brimlet-server";
    // The third argument replaces the built-in defaults. With no arguments, its values come back
    // unchanged.
    auto cl = app::ParseCommandLine("brimlet-server", {}, installed);
    EXPECT_EQ(cl.flags.assets, installed.assets);
    EXPECT_EQ(cl.flags.data, installed.data);
    cl = app::ParseCommandLine("brimlet-server", {"-data", "d", "-assets=a"}, installed);
    EXPECT_EQ(cl.flags.data, "d");
    EXPECT_EQ(cl.flags.assets, "a");
    // The flag before -h is still stored in flags, but the listing goes on showing the default and
    // not the value given on this line. The help member tells the caller that this exit is a
    // request for help.
    cl = app::ParseCommandLine("brimlet-server", {"-data=d", "-h"}, installed);
    EXPECT_TRUE(cl.help);
    EXPECT_EQ(cl.flags.data, "d");  // the folder the listing names
    EXPECT_NE(cl.message.find("(default \"/home/p/.config/brimlet-server\")"), std::string::npos) << cl.message;
    EXPECT_NE(cl.message.find("(default \"/usr/share/brimlet-server/assets\")"), std::string::npos);
}

}  // namespace
