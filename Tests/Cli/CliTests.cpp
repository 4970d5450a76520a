#include <gtest/gtest.h>

#include "EventStore.hpp"
#include "Ingest.hpp"
#include "Support/RunProcess.hpp"
#include "Support/TestEnv.hpp"

using namespace roomtrace;
using roomtrace::test::fileMode;
using roomtrace::test::runProcess;
using roomtrace::test::writeFile;

namespace {
test::ProcessResult cli(const std::vector<std::string>& args) {
    return runProcess(test::bundleProgram("roomtrace-cli"), args);
}

const char* kUsage =
    "roomtrace echo-test [--no-save] [--self-check]   which MIDI devices send back what they receive (Logic "
    "closed); --self-check adds a pretend echoing device\n"
    "roomtrace import [--store PATH] [--log PATH] [--cc PATH]\n"
    "roomtrace card --at \"YYYY-MM-DD HH:MM:SS\" [--store PATH]\n"
    "roomtrace count [--store PATH]\n"
    "roomtrace usb [--all] [--store PATH]\n"
    "roomtrace parity [--hours N]\n";

const std::string kAgentLog =
    "2025-03-14 21:00:00.000\tJOIN\tKeys\t0x14100000\tUSB2\t1234:5678\t0x100000123\n"
    "2025-03-14 21:00:00.000\tJOIN\tKeys\t0x14100000\tUSB2\t1234:5678\t0x100000123\n"
    "2025-03-14 21:00:05.120\tPROC_START\t/Applications/Logic Pro.app/Contents/MacOS/Logic Pro\n"
    "no time here\n"
    "2025-03-14 21:00:09\tSTOP\n";
}  // namespace

TEST(Cli, UsageForNoOrUnknownCommand) {
    for (auto args : std::vector<std::vector<std::string>>{{}, {"help"}, {"Count"}, {"frobnicate", "--x"}}) {
        auto r = cli(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, kUsage);
        EXPECT_EQ(r.err, "");
    }
}

TEST(Cli, CountCreatesAPrivateStoreFolder) {
    TempDir dir;
    auto folder = dir / "x/y";
    auto r = cli({"count", "--store", (folder / "events.sqlite").string()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "0\n");
    EXPECT_EQ(fileMode(folder), 0700u);
    EXPECT_EQ(fileMode(dir / "x"), 0700u);
    EXPECT_EQ(fileMode(folder / "events.sqlite"), 0600u);
    // An existing folder is made private too.
    std::filesystem::create_directories(dir / "open");
    std::filesystem::permissions(dir / "open", std::filesystem::perms::all);
    EXPECT_EQ(cli({"count", "--store", (dir / "open/events.sqlite").string()}).status, 0);
    EXPECT_EQ(fileMode(dir / "open"), 0700u);
}

TEST(Cli, DefaultStoreLivesInTheHomeFolder) {
    TempDir dir;
    EXPECT_EQ(cli({"count"}).out, "0\n");
    EXPECT_TRUE(std::filesystem::exists(dir / "home/Library/Application Support/Roomtrace/events.sqlite"));
}

TEST(Cli, StoreThatCannotBeOpenedFails) {
    TempDir dir;
    writeFile(dir / "file", "x");
    auto r = cli({"count", "--store", (dir / "file/sub/events.sqlite").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "cannot open store: unable to open database file\n");
    writeFile(dir / "notsqlite", std::string(2048, 'z'));
    r = cli({"import", "--store", (dir / "notsqlite").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "store error: file is not a database\n");
    EXPECT_EQ(roomtrace::test::readFile(dir / "notsqlite"), std::string(2048, 'z'));
}

TEST(Cli, ImportTwiceAddsNothingNew) {
    TempDir dir;
    writeFile(dir / "home/Library/Logs/hubtrail/hubtrail.log", kAgentLog);
    writeFile(dir / "home/Library/Logs/Nektar/ControlCore/ControlCore.log",
              "[21:00:00] Attached client\n[21:00:01] Registered Logic\n");
    auto first = cli({"import"});
    EXPECT_EQ(first.status, 0);
    EXPECT_EQ(first.out, "read 6 events, 6 new, store holds 6\n");
    auto second = cli({"import"});
    EXPECT_EQ(second.out, "read 6 events, 0 new, store holds 6\n");
    // An option without a value falls back to its default.
    EXPECT_EQ(cli({"import", "--log"}).out, "read 6 events, 0 new, store holds 6\n");
}

TEST(Cli, ImportWithoutLogsAndWithBadBytes) {
    TempDir dir;
    auto store = (dir / "s/events.sqlite").string();
    EXPECT_EQ(cli({"import", "--store", store}).out, "read 0 events, 0 new, store holds 0\n");
    std::string bad = std::string(
                          "2025-03-14 21:00:00.000\tJOIN\tK\xFF"
                          "eys\0\r\n",
                          37) +
                      std::string(10 << 20, 'x') + "\n2025-03-14 21:00:01\tSTOP";
    writeFile(dir / "bad.log", bad);
    auto r = cli({"import", "--store", store, "--log", (dir / "bad.log").string(), "--cc", "/nonexistent"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "read 2 events, 2 new, store holds 2\n");
    EventStore check(store);
    EXPECT_EQ(check.events(0, 2e9).front().fields, std::vector<std::string>{"K\xEF\xBF\xBD"
                                                                            "eys"});
}

TEST(Cli, ImportReportsAFailedInsert) {
    TempDir dir;
    auto store = (dir / "events.sqlite").string();
    { EventStore s(store); }
    writeFile(dir / "a.log", kAgentLog);
    auto lock = runProcess(
        "/usr/bin/sqlite3",
        {store, "CREATE TRIGGER refuse BEFORE INSERT ON events BEGIN SELECT RAISE(ABORT, 'busy'); END;"});
    ASSERT_EQ(lock.status, 0) << lock.err;
    auto r = cli({"import", "--store", store, "--log", (dir / "a.log").string(), "--cc", "/nonexistent"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "read 4 events, 0 new, store holds 0\n");
    EXPECT_EQ(r.err, "store error: busy\n");
}

TEST(Cli, IngestAndImportGiveTheSameRowsInEitherOrder) {
    TempDir dir;
    writeFile(dir / "a.log", kAgentLog);
    writeFile(dir / "cc.log", "[21:00:00] Attached client\n[21:00:00] Attached client\n");
    auto storeA = (dir / "a.sqlite").string(), storeB = (dir / "b.sqlite").string();
    auto args = [&](const std::string& s) {
        return std::vector<std::string>{
            "import", "--store", s, "--log", (dir / "a.log").string(), "--cc", (dir / "cc.log").string()};
    };
    auto written = std::chrono::file_clock::to_sys(std::filesystem::last_write_time(dir / "cc.log"));
    double now = std::chrono::duration<double>(written.time_since_epoch()).count();
    // Tool first, then the application's importer.
    EXPECT_EQ(cli(args(storeA)).out, "read 6 events, 6 new, store holds 6\n");
    {
        auto store = std::make_shared<EventStore>(storeA);
        EXPECT_EQ(Ingest(store, (dir / "a.log").string(), (dir / "cc.log").string()).tick(now), 0u);
    }
    // The application's importer first, then the tool.
    {
        auto store = std::make_shared<EventStore>(storeB);
        EXPECT_EQ(Ingest(store, (dir / "a.log").string(), (dir / "cc.log").string()).tick(now), 6u);
    }
    EXPECT_EQ(cli(args(storeB)).out, "read 6 events, 0 new, store holds 6\n");
    EventStore a(storeA), b(storeB);
    EXPECT_EQ(a.events(0, 2e9), b.events(0, 2e9));
}
