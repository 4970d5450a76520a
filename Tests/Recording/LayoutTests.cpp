/*
 * Checks which paths the application uses for a given home folder and bundle. A marker below the
 * home folder switches to owner mode, which changes the log folder and the logger binary, while a
 * separately named log folder changes where the agent's log is written and read. The tests work in
 * temporary home folders and set environment variables within a scope, since the code under test
 * reads both.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <functional>

#include "Layout.hpp"
#include "Support/TestEnv.hpp"

using namespace roomtrace;
using roomtrace::test::writeFile;

TEST(Layout, OwnerModeFollowsTheLegacyLoginAgentFile) {
    struct Case {
        const char* name;
        std::function<void(const std::string& marker)> make;
        bool owner;
    };
    const std::vector<Case> cases{
        {"no file", [](const std::string&) {}, false},
        {"a file", [](const std::string& m) { writeFile(m, "<plist/>"); }, true},
        {"a folder", [](const std::string& m) { std::filesystem::create_directories(m); }, true},
        {"a dangling link",
         [](const std::string& m) {
             std::filesystem::create_directories(std::filesystem::path(m).parent_path());
             // The target is missing, so the marker check has to follow the link: the link's own
             // existence does not count.
             std::filesystem::create_symlink("/nonexistent", m);
         },
         false},
    };
    for (const auto& c : cases) {
        // A fresh folder for each case keeps one case's marker from deciding the next.
        TempDir dir;
        const std::string home = (dir / "home").string();
        c.make(Layout::ownerMarker(home));
        auto l = AppLayout::of(home, "/Applications/Stagewarden.app");
        EXPECT_EQ(l.ownerStudio, c.owner) << c.name;
        const std::string logs = home + (c.owner ? "/Library/Logs/hubtrail" : "/Library/Logs/Stagewarden");
        EXPECT_EQ(l.logDir, logs) << c.name;
        EXPECT_EQ(l.watchLog, logs + "/hubtrail.log");
        EXPECT_EQ(l.incidents, logs + "/incidents");
        EXPECT_EQ(l.loggerBinary, c.owner
                                      ? home + "/Developer/hubtrail/bin/hubtrail"
                                      : "/Applications/Stagewarden.app/Contents/MacOS/stagewarden-recorder");
        EXPECT_EQ(l.statusPage.has_value(), c.owner);
        // Owner mode leaves the shared files where every program looks for them.
        EXPECT_EQ(l.store, home + "/Library/Application Support/Roomtrace/events.sqlite");
        EXPECT_EQ(l.usbSpecs, home + "/Library/Application Support/Roomtrace/usb-specs.json");
        EXPECT_EQ(l.controlCoreLog, home + "/Library/Logs/Nektar/ControlCore/ControlCore.log");
        EXPECT_EQ(l.agent, "/Applications/Stagewarden.app/Contents/MacOS/stagewarden-recorder");
        EXPECT_EQ(l.tool, "/Applications/Stagewarden.app/Contents/MacOS/roomtrace-cli");
    }
}

TEST(Layout, OwnerModeIsReadWhenTheLayoutIsMade) {
    TempDir dir;
    const std::string home = (dir / "home").string();
    const auto before = AppLayout::of(home, "/b");
    writeFile(Layout::ownerMarker(home), "<plist/>");
    // A layout is a snapshot: a marker written later does not change one already made, and a new
    // layout is needed to see it.
    EXPECT_FALSE(before.ownerStudio);
    EXPECT_TRUE(AppLayout::of(home, "/b").ownerStudio);
}

TEST(Layout, HomeIsHomeElseTheAccountsEntry) {
    TempDir dir;
    // Nothing in this test has set HOME yet, so this relies on TempDir pointing it at its own home
    // folder.
    EXPECT_EQ(homeFolder(), (dir / "home").string());
    passwd* account = ::getpwuid(::getuid());
    // Copied to a string at once, because a later getpwuid call may overwrite the record behind
    // the pointer.
    const std::string entry = account && account->pw_dir ? account->pw_dir : "";
    // The null pointer stands for a HOME that is not set at all, the empty text for one set to
    // nothing. Both must fall back to the account's entry.
    for (const char* empty : std::initializer_list<const char*>{"", nullptr}) {
        ScopedEnv unset("HOME", "");
        if (!empty) ::unsetenv("HOME");
        EXPECT_EQ(homeFolder(), entry) << (empty ? "empty" : "unset");
    }
}

// The agent's log folder is HUBTRAIL_DIR's when it names one, for the agent and for the application that
// reads the log; set to the empty text it names none.
TEST(Layout, HubtrailDirNamesTheAgentsLogFolderForAgentAndApplication) {
    TempDir dir;
    const std::string home = (dir / "home").string();
    {
        ScopedEnv named("HUBTRAIL_DIR", "/srv/studio logs");
        EXPECT_EQ(Layout::namedLogFolder(), "/srv/studio logs");
        EXPECT_EQ(Layout::agentLogFolder(home, true), "/srv/studio logs");
        EXPECT_EQ(Layout::agentLogFolder(home, false), "/srv/studio logs");
    }
    {
        ScopedEnv empty("HUBTRAIL_DIR", "");
        EXPECT_EQ(Layout::namedLogFolder(), std::nullopt);
        // With no folder named, the flag decides: true gives the Stagewarden folder, false the
        // hubtrail one that owner mode uses.
        EXPECT_EQ(Layout::agentLogFolder(home, true), home + "/Library/Logs/Stagewarden");
        EXPECT_EQ(Layout::agentLogFolder(home, false), home + "/Library/Logs/hubtrail");
    }
    // The order matters: the marker written in the second pass stays in the home folder that both
    // passes share.
    for (bool owner : {false, true}) {
        if (owner) writeFile(Layout::ownerMarker(home), "<plist/>");
        const auto named = AppLayout::of(home, "/b", "/srv/logs");
        EXPECT_EQ(named.watchLog, "/srv/logs/hubtrail.log") << owner;
        EXPECT_EQ(named.agentLog, "/srv/logs/hubtrail.log") << owner;
        // Incident reports stay in the application's own log folder.
        EXPECT_EQ(named.incidents, named.logDir + "/incidents") << owner;
        // Outside owner mode watchLog and agentLog come out as the same path; in owner mode
        // watchLog lies in Library/Logs/hubtrail and the two differ.
        const auto usual = AppLayout::of(home, "/b");
        EXPECT_EQ(usual.watchLog, usual.logDir + "/hubtrail.log") << owner;
        // The bundled agent writes to its own folder, also in owner mode.
        EXPECT_EQ(usual.agentLog, home + "/Library/Logs/Stagewarden/hubtrail.log") << owner;
    }
}
