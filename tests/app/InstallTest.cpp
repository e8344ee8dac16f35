/*
 * Checks how the program finds its folders and settings at start-up. DetectLayout picks the assets
 * and data folders from the place of the executable, EnterDataFolder creates the data folder and
 * moves the process into it, and ReadSettingsFile and Settings turn a file and the environment
 * into values. The working directory, the umask and the environment belong to the whole process,
 * so the tests that change them put them back or clear them.
 */
#include "app/Install.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/SettingsFile.h"
#include "support/TestSupport.h"

namespace {

using testsupport::ScopedCwd;
using testsupport::TempDir;
namespace fs = std::filesystem;

// Keeps the permission bits together with setuid, setgid and sticky, so an unexpected special bit
// fails a comparison with 0700. The result for a failed stat is -1, which no mode can equal.
int ModeOf(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return -1;
    return static_cast<int>(st.st_mode & 07777);
}

// Where a program at each place finds its assets and keeps its settings.
TEST(Layout, CheckoutInstalledAndBundledPrograms) {
    TempDir root;
    const std::string r = root.Path().string();
    root.Write("usr/share/brimlet-server/assets/index.html", "x");
    // The .keep files only make the folders exist. The executables themselves are never created,
    // so the layout has to be worked out from the path and the folders around it.
    root.Write("usr/bin/.keep", "");
    root.Write("Brimlet Server.app/Contents/Resources/assets/index.html", "x");
    root.Write("Brimlet Server.app/Contents/MacOS/.keep", "");
    root.Write("Broken.app/Contents/MacOS/.keep", "");  // a bundle without its assets
    root.Write("checkout/build/.keep", "");
    root.Write("checkout/assets/index.html", "x");
    const std::string user = "/home/p/.config/brimlet-server";
    struct Case {
        std::string exe;
        std::string user;
        std::string assets;
        std::string data;
    };
    // From usr/bin the assets are looked for in ../share/brimlet-server/assets, and from
    // Contents/MacOS in ../Resources/assets. If that folder is missing, or the executable path or
    // the user folder is empty, both results fall back together to ./assets and the current
    // folder.
    const Case cases[] = {
        {r + "/checkout/build/brimlet-server", user, "./assets", "."},
        {r + "/usr/bin/brimlet-server", user, r + "/usr/share/brimlet-server/assets", user},
        {r + "/Brimlet Server.app/Contents/MacOS/brimlet-server", user,
         r + "/Brimlet Server.app/Contents/Resources/assets", user},
        {r + "/Broken.app/Contents/MacOS/brimlet-server", user, "./assets", "."},
        {r + "/usr/bin/brimlet-server", "", "./assets", "."},  // no home folder: as a checkout
        {"", user, "./assets", "."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.exe);
        const app::Layout l = app::DetectLayout(c.exe, c.user);
        EXPECT_EQ(l.assets, c.assets);
        EXPECT_EQ(l.data, c.data);
    }
}

TEST(DataFolder, IsCreatedPrivateWithItsParentsAndBecomesTheWorkingDirectory) {
    TempDir start;
    start.Write("assets/index.html", "x");
    ScopedCwd cwd(start.Path());
    // Under umask 022 a folder made with the usual 0777 would end up as 0755, so the 0700 expected
    // below has to be asked for explicitly. The old mask is restored before the first assertion,
    // which could leave the test early.
    const mode_t oldMask = ::umask(022);
    std::string assets = "./assets";
    // assets is passed by reference and rewritten. A relative path would point to another place
    // once the working directory has changed.
    auto st = app::EnterDataFolder(assets, "state/brimlet");
    ::umask(oldMask);
    ASSERT_TRUE(st) << st.error().text;
    // Both sides are canonical because the temporary folder may be reached through a symbolic
    // link.
    EXPECT_EQ(fs::current_path(), fs::canonical(start.Path() / "state/brimlet"));
    EXPECT_EQ(ModeOf(start.Path() / "state"), 0700);
    EXPECT_EQ(ModeOf(start.Path() / "state/brimlet"), 0700);
    // A relative assets folder is still the one beside the start folder.
    EXPECT_EQ(assets, (fs::canonical(start.Path()) / "assets").string());

    // An existing folder keeps its mode.
    fs::create_directory(start.Path() / "open");
    ::chmod((start.Path() / "open").c_str(), 0755);
    // An absolute assets path comes back untouched. The working directory is now state/brimlet, so
    // the next folder is named from the start path and not relatively.
    std::string abs = "/srv/assets";
    ASSERT_TRUE(app::EnterDataFolder(abs, (start.Path() / "open").string()));
    EXPECT_EQ(ModeOf(start.Path() / "open"), 0755);
    EXPECT_EQ(abs, "/srv/assets");
}

TEST(DataFolder, FailuresNameTheFolder) {
    TempDir start;
    // A regular file in the place of a parent folder makes the creation fail, and the error gives
    // the full path that was asked for.
    start.Write("file", "x");
    std::string assets = "/a";
    auto st = app::EnterDataFolder(assets, start.File("file") + "/sub");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text, "mkdir " + start.File("file") + "/sub: not a directory");
}

TEST(SettingsFile, LinesNamesQuotesAndProblems) {
    TempDir dir;
    dir.Write("settings.env",
              "# account service\n"
              "\n"
              "BRIMLET_QUORVEL_API_URL = https://api.example.com/v1\r\n"
              "BRIMLET_OPEN_COMMAND=\"/usr/bin/open me\"\n"
              "BRIMLET_EVENTS_API_URL='http://127.0.0.1:9/?a=b'\n"
              "BRIMLET_QUORVEL_CLIENT_CREDENTIAL=secret-value\n"
              "BRIMLET_NOPE=secret-too\n"
              "just words\n"
              "BRIMLET_OPEN_COMMAND=\"unbalanced\n");
    // The second argument lists the accepted names; others are reported and not stored, which
    // leaves four values here.
    auto f = app::ReadSettingsFile(dir.File("settings.env"),
                                   {"BRIMLET_QUORVEL_API_URL", "BRIMLET_OPEN_COMMAND", "BRIMLET_EVENTS_API_URL",
                                    "BRIMLET_QUORVEL_CLIENT_CREDENTIAL"});
    // The spaces around the equals sign and the carriage return at the end of the line are gone.
    EXPECT_EQ(f.values.at("BRIMLET_QUORVEL_API_URL"), "https://api.example.com/v1");
    EXPECT_EQ(f.values.at("BRIMLET_EVENTS_API_URL"), "http://127.0.0.1:9/?a=b");
    EXPECT_EQ(f.values.at("BRIMLET_QUORVEL_CLIENT_CREDENTIAL"), "secret-value");
    // Quotes are taken off only as a matching pair, so a single opening quote stays part of the
    // value.
    EXPECT_EQ(f.values.at("BRIMLET_OPEN_COMMAND"), "\"unbalanced");  // the later line wins
    EXPECT_EQ(f.values.size(), 4u);
    ASSERT_EQ(f.problems.size(), 2u);
    // Line numbers start at 1 and count comments and blank lines. The message names the setting
    // but not its value, which may be a secret.
    EXPECT_EQ(f.problems[0], "settings.env:7: unknown setting BRIMLET_NOPE");
    EXPECT_EQ(f.problems[1], "settings.env:8: not NAME=value");

    // A file that does not exist is no problem, but one that exists and cannot be read is
    // reported.
    auto missing = app::ReadSettingsFile(dir.File("none.env"), {});
    EXPECT_TRUE(missing.values.empty());
    EXPECT_TRUE(missing.problems.empty());
    auto unreadable = app::ReadSettingsFile(dir.Path().string(), {});  // a folder
    ASSERT_EQ(unreadable.problems.size(), 1u);
}

TEST(Settings, EnvironmentWinsOverTheFileWhichWinsOverDefaults) {
    ::setenv("BRIMLET_EVENTS_API_URL", "http://from-env", 1);
    ::setenv("BRIMLET_QUORVEL_API_URL", "", 1);  // empty counts as unset
    ::unsetenv("BRIMLET_OPEN_COMMAND");
    ::unsetenv("BRIMLET_QUORVEL_CLIENT_CREDENTIAL");
    // The events address is set in both places and the environment wins. The API address is empty
    // in the environment, so the value from the file is used.
    auto s = app::Settings::FromEnvironmentAndFile({{"BRIMLET_EVENTS_API_URL", "http://from-file"},
                                             {"BRIMLET_QUORVEL_API_URL", "http://file-quorvel"},
                                             {"BRIMLET_OPEN_COMMAND", ""}});
    ::unsetenv("BRIMLET_EVENTS_API_URL");
    ::unsetenv("BRIMLET_QUORVEL_API_URL");
    EXPECT_EQ(s.EventsApiUrl, "http://from-env");
    EXPECT_EQ(s.QuorvelApiUrl, "http://file-quorvel");
    // By now the variables in this test are unset, so FromEnvironment yields the built-in defaults
    // to compare with.
    EXPECT_EQ(s.OpenCommand, app::Settings::FromEnvironment().OpenCommand);  // empty in the file: the default
    EXPECT_EQ(s.QuorvelClientCredential, app::Settings::FromEnvironment().QuorvelClientCredential);
}

}  // namespace
