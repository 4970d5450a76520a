/*
 * Runs a real Engine over temporary log files and a temporary store, and checks the Snapshot that
 * tick returns. The pattern is to write log lines, call tick with a chosen time and a flag that
 * picks a live look or a replay, then read cards, timeline and events from the snapshot or rows
 * from the store. Since time is an argument, windows of ten seconds, ten minutes, three hours or a
 * day are crossed without waiting. Some tests also run the command line program on the same store
 * and compare its text with the cards. Rows inserted straight into the store show what an
 * incremental read picks up and what waits for a full one.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "App/AppSupport.hpp"
#include "Engine.hpp"
#include "LogTail.hpp"
#include "Platform/qt/QtEventLoop.hpp"
#include "Support/QtLoop.hpp"
#include "Support/RunProcess.hpp"
#include "USBMapRow.hpp"

using roomtrace::test::qtLoop;

using namespace roomtrace;
using namespace roomtrace::test;

namespace {

struct EngineTest : EngineFixture {
    static bool hasLine(const Snapshot& s, const std::string& text) {
        return std::any_of(s.timeline.begin(), s.timeline.end(),
                           [&](const TimelineItem& item) { return item.text == text; });
    }
    // The pointer goes into the snapshot's own cards, so it is good only while that snapshot
    // lives. A tick result passed in as a temporary has to be used up within the same expression.
    static const Card* card(const Snapshot& s, const std::string& title) {
        for (const auto& c : s.status.cards)
            if (c.title == title) return &c;
        return nullptr;
    }
};

// One value read past the store's own checks.
std::string rawQuery(const std::filesystem::path& file, const std::string& sql) {
    sqlite3* db = nullptr;
    std::string out;
    // Read-only, so a missing file is not created by the look at it. A failed open, prepare or
    // step leaves the answer empty, which then fails the caller's comparison.
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        // The statement goes before the connection, because sqlite3_close refuses to close one
        // that still has statements. Finalizing a null statement, as after a failed prepare, does
        // nothing.
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return out;
}

// How far the import has read into the watch log, taken from the JSON the engine keeps in the
// store's meta table. Both results are dereferenced unchecked, so call it only after a tick that
// has imported.
std::int64_t watchOffset(EventStore& store) {
    return static_cast<std::int64_t>(LogTail::fromJson(*store.meta("tail:watch"))->offset);
}

}  // namespace

TEST_F(EngineTest, FirstTickImportsBothLogsAndBuildsTheSnapshot) {
    agent(now - 120, "START", {"1.0"});
    agent(now - 100, "PRESENT", {"KeyLab", "0x14100000", "USB 1", "1c75:028a", "0x1"});
    agent(now - 60, "LEAVE", {"KeyLab", "0x14100000", "USB 1", "1c75:028a", "0x1"});
    appendFile(files.controlCore, controlCoreLine(now - 30, "Attached client"));
    auto e = engine();
    ASSERT_TRUE(e->store());
    auto s = e->tick(now, false);
    EXPECT_TRUE(s.refreshed);
    // Three agent lines and one ControlCore line: PRESENT counts here although the snapshot leaves
    // it out.
    EXPECT_EQ(e->store()->count(), 4);
    EXPECT_TRUE(hasLine(s, "KeyLab disconnected"));
    // Routine kinds are stored but never read for the panel.
    auto events = flat(s.events);
    EXPECT_TRUE(
        std::none_of(events.begin(), events.end(), [](const Event& ev) { return ev.kind == "PRESENT"; }));
    EXPECT_TRUE(std::any_of(events.begin(), events.end(),
                            [](const Event& ev) { return ev.source == Source::controlCore; }));
    ASSERT_TRUE(card(s, "Recorder"));
    EXPECT_EQ(card(s, "Recorder")->headline, "Not running");  // the agent is not in the process table
    // No log line is added for this: the next tick looks at the process table again, and finding
    // the logger there is enough to turn the card ok.
    procs->add(41, 1, now - 500, files.logger, {files.logger});
    EXPECT_EQ(card(e->tick(now + 1, false), "Recorder")->level, Card::Level::ok);
}

// The engine keeps the events it has read. A later tick reads from the newest cached time onwards,
// and a full read replaces the cache once more than ten minutes have passed since the last one.
TEST_F(EngineTest, LaterTicksReadOnlyWhatIsNewAndReReadInFullAfterTenMinutes) {
    agent(now - 60, "LEAVE", {"KeyLab", "0x14100000"});
    auto e = engine();
    auto first = e->tick(now, false);
    ASSERT_EQ(flat(first.events).size(), 1u);
    auto& store = *e->store();

    agent(now + 1, "JOIN", {"KeyLab", "0x14100000"});
    // Stored behind the importer's back: one at the newest cached millisecond, one earlier.
    store.insert({Event(now - 60, Source::hubTrail, "LEAVE", {"KeyLab", "0x14100000"}, 1),
                  Event(now - 90, Source::roomTrace, "ECHO_TEST_DONE", {"0"})});
    auto second = e->tick(now + 2, false);
    // The stored position has reached the end of the file, so the next import starts after the
    // JOIN line.
    EXPECT_EQ(watchOffset(store), static_cast<std::int64_t>(std::filesystem::file_size(files.watch)));
    // One row from the first tick, the imported JOIN and the two inserted here.
    EXPECT_EQ(store.count(), 4);
    // The event at the newest cached time is read again but kept once; the later-stored earlier event is
    // not seen by an incremental read.
    std::vector<std::string> kinds;
    for (const auto& ev : flat(second.events)) kinds.push_back(ev.kind);
    EXPECT_EQ(kinds, (std::vector<std::string>{"LEAVE", "LEAVE", "JOIN"}));
    // The inserted LEAVE differs from the imported one only by its sequence number 1. That is
    // enough to make it an event of its own, placed after the one with the same time.
    EXPECT_EQ(flat(second.events)[1],
              Event(now - 60, Source::hubTrail, "LEAVE", {"KeyLab", "0x14100000"}, 1));

    // Inside ten minutes of the full read nothing changes; after them the full read finds it.
    EXPECT_EQ(flat(e->tick(now + 600, false).events).size(), 3u);
    // The last full read was at now, so 600 seconds later still counts as inside the limit and 601
    // does not. Ticks in between do not push the limit back.
    auto full = e->tick(now + 601, false);
    // The three cached events plus the one from now - 90, which sorts to the front because it is
    // the oldest.
    ASSERT_EQ(flat(full.events).size(), 4u);
    EXPECT_EQ(flat(full.events)[0].kind, "ECHO_TEST_DONE");
}

// An incremental read starts at the newest cached millisecond itself, not after it, so events
// already held come back with the new ones. They have to be recognised and dropped without losing
// others of the same time.
TEST_F(EngineTest, SameMillisecondEventsAreAppendedOnceEach) {
    agent(now - 10, "LEAVE", {"A"});
    auto e = engine();
    e->tick(now, false);
    e->store()->insert({Event(now - 10, Source::hubTrail, "LEAVE", {"B"}),
                        Event(now - 10, Source::hubTrail, "LEAVE", {"A"}, 1)});
    auto s = e->tick(now + 1, false);
    ASSERT_EQ(flat(s.events).size(), 3u);
    auto events = flat(s.events);
    // A with sequence 1 is a different event and does not count here. The three events are
    // therefore A, B and the second A, with the first A not doubled by the second read.
    EXPECT_EQ(std::count(events.begin(), events.end(), Event(now - 10, Source::hubTrail, "LEAVE", {"A"})), 1);
}

TEST_F(EngineTest, DayWindowTimelineWindowAndRecorderEvents) {
    // One second inside the day of 86,400 seconds, so the first tick still has it.
    agent(now - 86'399, "LEAVE", {"Old"});
    agent(now - 4 * 3600, "LEAVE", {"Earlier"});
    agent(now - 60, "LEAVE", {"Recent"});
    auto e = engine();
    // Inserted after the engine has opened the store but before its first tick, so the first full
    // read meets this row. Its absence from the snapshot comes from its source, not from its time.
    e->store()->insert({Event(now - 50, Source::recorder, "LEAVE", {"Recorded"})});
    auto s = e->tick(now, false);
    std::vector<std::string> names;
    for (const auto& ev : flat(s.events)) names.push_back(ev.subject());
    EXPECT_EQ(names, (std::vector<std::string>{"Old", "Earlier", "Recent"}));
    EXPECT_FALSE(hasLine(s, "Earlier disconnected"));  // cards see the day, the timeline three hours
    EXPECT_TRUE(hasLine(s, "Recent disconnected"));
    EXPECT_FALSE(hasLine(s, "Recorded disconnected"));
    EXPECT_EQ(e->store()->count(), 4);  // the recorder's event stays stored

    // An incremental read drops what has left the day, and the timeline what has left its three hours.
    agent(now + 200, "LEAVE", {"Newest"});
    // At now + 300 "Old" is 86,699 seconds old and out of the day, while "Earlier", at 14,700
    // seconds, is still in it. The tick is within ten minutes of the full read, so the cache
    // itself has to be trimmed.
    auto later = e->tick(now + 300, false);
    EXPECT_TRUE(hasLine(later, "Newest disconnected"));
    EXPECT_TRUE(hasLine(later, "Recent disconnected"));
    // "Recent" was at now - 60, which makes it 10,801 seconds old here, one second beyond the
    // three hours.
    EXPECT_FALSE(hasLine(e->tick(now + 10'800 - 59, false), "Recent disconnected"));
    ASSERT_FALSE(flat(later.events).empty());
    EXPECT_EQ(flat(later.events).front().subject(), "Earlier");
}

TEST_F(EngineTest, SnapshotsKeepTheirEventsAfterTheEngineMovesOnAndEnds) {
    agent(now - 86'000, "LEAVE", {"Old"});
    agent(now - 60, "LEAVE", {"Recent"});
    auto e = engine();
    auto first = e->tick(now, false);
    agent(now + 1, "JOIN", {"Newer"});
    auto second = e->tick(now + 2, false);
    auto replayed = e->tick(now + 2, true);
    // The day moves past "Old", a full read replaces the cache, and the engine goes.
    agent(now + 500, "JOIN", {"Newest"});
    // "Old" is now 86,700 seconds old, and 700 seconds have passed since the full read, so both
    // the trimming and the replacing of the cache happen in this tick.
    e->tick(now + 700, false);
    // The snapshots are looked at only after this, so events that were merely borrowed from the
    // engine's cache would be gone or changed by then.
    e.reset();
    auto subjects = [](const Snapshot& s) {
        std::vector<std::string> names;
        for (const auto& ev : flat(s.events)) names.push_back(ev.subject());
        return names;
    };
    EXPECT_EQ(subjects(first), (std::vector<std::string>{"Old", "Recent"}));
    EXPECT_EQ(subjects(second), (std::vector<std::string>{"Old", "Recent", "Newer"}));
    EXPECT_EQ(subjects(replayed), (std::vector<std::string>{"Old", "Recent", "Newer"}));
}

TEST_F(EngineTest, EmptyStoreIsReadInFullEveryTime) {
    auto e = engine();
    EXPECT_TRUE(flat(e->tick(now, false).events).empty());
    // Dated before the first tick. With nothing cached there is no newest time to read on from,
    // and a read starting at the first tick's time would miss this event.
    e->store()->insert({Event(now - 5, Source::hubTrail, "LEAVE", {"Late"})});
    EXPECT_EQ(flat(e->tick(now + 1, false).events).size(), 1u);
}

// A replay and the command line's card both rebuild a past moment from the stored events, so their
// text for the CS12 has to agree word for word.
TEST_F(EngineTest, ReplayMatchesTheCommandLineCardAndLeavesUsbOut) {
    usb->set({usbDevice(1, "Panorama CS12", 0x2467, 0x2031, 0x14100000, 1)});
    const std::string logic = "Logic Pro";
    agent(now - 7200, "PRESENT", {"Panorama CS12", "0x14100000", "USB 1", "2467:2031", "0x1"});
    agent(now - 600, "PROC_START", {logic});
    appendFile(files.controlCore, controlCoreLine(now - 590, "Registered Logic"));
    appendFile(files.controlCore, controlCoreLine(now - 500, "Attached client"));
    agent(now - 300, "LEAVE", {"Panorama CS12", "0x14100000", "USB 1", "2467:2031", "0x1"});
    agent(now + 50, "PROC_END", {logic});
    auto e = engine();
    const std::string at = "2026-12-16 11:57:00";
    // Stored by a live tick after the moment; the replay then reads the past from the store.
    e->tick(now + 60, false);
    for (const std::string& moment :
         {at, std::string("2026-12-16 11:54:00"), std::string("2026-12-14 10:00:00")}) {
        double t = *LogTime().parse(moment);
        auto s = e->tick(t, true);
        // The program is pointed at the store that the live tick filled, so both sides work from
        // the same rows.
        auto cli = runProcess(bundleProgram("roomtrace-cli"),
                              {"card", "--at", moment, "--store", files.store.string()});
        ASSERT_EQ(cli.status, 0) << cli.err;
        const Card* cs12 = card(s, "CS12");
        ASSERT_TRUE(cs12) << moment;
        EXPECT_EQ(cs12->description() + "\n", cli.out) << moment;
        // The registry does hold a device at this point. A replay leaves the lists empty instead
        // of showing today's devices as those of the past moment.
        EXPECT_TRUE(s.usbAll.empty());
        EXPECT_TRUE(s.usbMidi.empty());
    }
    // Before any agent event the Recorder card has no last event although the logger counts as running.
    auto empty = e->tick(*LogTime().parse("2026-12-14 10:00:00"), true);
    EXPECT_EQ(card(empty, "Recorder")->description(), "Recorder ok | Recording | Last event never.");
}

TEST_F(EngineTest, UsbLookUnderTheSimulatedStudioListsWhatTheToolLists) {
    const std::string studio = std::string(ROOMTRACE_FIXTURES) + "/studio/usb-dock.json";
    // Set for this process, where PlatformServices::fromEnvironment reads it below; the command
    // line program is given the same value explicitly when it is run.
    ScopedEnv sim("ROOMTRACE_SIM", studio);
    // Where the tool reads the specs table.
    files.specs = dir / "home/Library/Application Support/Roomtrace/usb-specs.json";
    // 7285 and 650 are 0x1c75 and 0x028a in decimal, the KeyLab's ids as the other tests write
    // them in hex. JSON has no hex numbers.
    writeFile(files.specs, R"({"entries": [{"vendor": 7285, "product": 650, "name": "KeyLab 61 MkII",
                               "source": "arturia.com", "speed": 2}]})");
    // The command line program is given no time here, so the engine is ticked with the real clock
    // instead of the fixture's now.
    auto realNow = [] {
        return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    };
    auto cli = [&](bool all) {
        std::vector<std::string> args{"usb", "--store", files.store.string()};
        if (all) args.push_back("--all");
        auto r = runProcess(bundleProgram("roomtrace-cli"), args, {{"ROOMTRACE_SIM", studio}});
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    };
    auto listing = [](const std::vector<USBMapRow>& rows) {
        std::string text;
        for (const auto& row : rows) text += row.listingText() + "\n";
        return text;
    };
    // The platform's USB: the simulated studio.
    auto setup = files.setup(PlatformServices::fromEnvironment(&qtLoop).usbRegistry(), procs);
    // Before the first look (no memory) and after it (memory stored by the engine), the same rows.
    for (int look = 0; look < 2; ++look) {
        // The program runs before the engine in both rounds. The first round's listing is
        // therefore made without stored memory, the second with what the first round's engine left
        // in the store.
        auto midiOut = cli(false), allOut = cli(true);
        // A new engine each round has no earlier look behind it, so the pause of ten seconds
        // between looks does not hold back the second round.
        Engine e(setup);
        auto s = e.tick(realNow(), false);
        ASSERT_FALSE(s.usbAll.empty());
        // Each listed row ends in a newline, so the extra one stands for the blank line between
        // the listing and the findings.
        EXPECT_TRUE(midiOut.starts_with(listing(s.usbMidi) + "\nSLOW  KeyLab 61 MkII")) << midiOut;
        EXPECT_TRUE(allOut.starts_with(listing(s.usbAll) + "\nSLOW  KeyLab 61 MkII")) << allOut;
        EXPECT_LT(s.usbMidi.size(), s.usbAll.size());
        const Card* speed = card(s, "USB speed");
        ASSERT_TRUE(speed);
        EXPECT_TRUE(allOut.find(speed->headline) != std::string::npos);
    }
}

TEST_F(EngineTest, RememberedSpeedsAreWrittenOnlyWhenTreeOrFindingsChange) {
    usb->set({usbDevice(1, "KeyLab", 0x1c75, 0x028a, 0x14100000, 2)});
    auto e = engine();
    auto& store = *e->store();
    const std::string key(USBMemory::metaKey);
    e->tick(now, false);
    ASSERT_TRUE(store.meta(key));  // the first look always writes
    EXPECT_TRUE(USBMemory::decode(*store.meta(key)));

    // Overwrites the stored value with a marker: any write by the engine, even of equal content,
    // would replace it and show.
    store.setMeta(key, "unchanged");
    // Ten seconds after the first look is late enough for another one. It runs, finds the same
    // tree and findings, and writes nothing.
    e->tick(now + 10, false);
    EXPECT_EQ(store.meta(key), "unchanged");

    // A look inside ten seconds of the last does not run at all.
    usb->set({usbDevice(1, "KeyLab", 0x1c75, 0x028a, 0x14100000, 1)});
    // The last look was at now + 10, so this is nine seconds later and the snapshot repeats the
    // old speed 2 although the device already reports 1. The tick at now + 20 is the first that
    // may look again.
    auto early = e->tick(now + 19, false);
    EXPECT_EQ(early.usbAll.back().actual, 2);
    EXPECT_EQ(store.meta(key), "unchanged");

    auto slowed = e->tick(now + 20, false);
    EXPECT_EQ(slowed.usbAll.back().actual, 1);
    ASSERT_NE(store.meta(key), "unchanged");
    auto memory = USBMemory::decode(*store.meta(key));
    ASSERT_TRUE(memory);
    // The store held only the marker before this write, so the 2 was not read back from there: the
    // engine carries its memory from look to look itself.
    EXPECT_EQ(memory->best.begin()->second.speed, 2);  // the best speed stays remembered
    // The slow-down is stored as a speed-change event of the system's own.
    auto events = store.events(now + 19, now + 21, Source::roomTrace);
    EXPECT_FALSE(events.empty());
}

TEST_F(EngineTest, MalformedSpecsFileCountsAsAnEmptyTable) {
    usb->set({usbDevice(1, "KeyLab", 0x1c75, 0x028a, 0x14100000, 1)});
    // Wrong in two ways: the vendor is a string, and the JSON breaks off before its brackets are
    // closed. Neither may stop the USB look or fail the refresh.
    writeFile(files.specs, R"({"entries": [{"vendor": "not a number")");
    auto s = engine()->tick(now, false);
    ASSERT_EQ(s.usbAll.size(), 2u);  // the port and the device
    EXPECT_EQ(s.usbAll.back().title, "KeyLab");
    EXPECT_EQ(s.usbAll.back().rated->sourceLabel(), "Not known");
    EXPECT_TRUE(s.refreshed);
}

namespace {
// prepare sets up what is on disk before the engine is made. expected is only the beginning of the
// message, since the rest can hold a path of the temporary folder.
struct OpenCase {
    const char* name;
    std::function<void(const EngineFiles&)> prepare;
    std::string expected;  // the card's detail starts with this
};
}  // namespace

TEST_F(EngineTest, StoreThatCannotBeOpenedGivesTheStoreCardAndKeepsWhatIsThere) {
    const std::string notSqlite = "not a database, just somebody's notes\n";
    std::vector<OpenCase> cases{
        {"not SQLite", [&](const EngineFiles& f) { writeFile(f.store, notSqlite + std::string(4096, 'x')); },
         "store error: file is not a database"},
        {"newer schema",
         [&](const EngineFiles& f) {
             std::filesystem::create_directories(f.store.parent_path());
             EventStore s(f.store.string());
             // One event goes in before the version is raised, so that there is something to lose.
             // The store object closes at the end of this function, before the engine opens the
             // file.
             s.insert({Event(1'700'000'000, Source::hubTrail, "LEAVE", {"Kept"})});
             s.setMeta("schema_version", "2");
         },
         "store was written by a newer version (schema 2, this build reads 1)"},
        {"folder cannot be made",
         [&](const EngineFiles& f) { writeFile(f.store.parent_path().parent_path(), "a file in the way"); },
         "Cannot make the store's folder "},
    };
    for (const auto& c : cases) {
        TempDir caseDir;
        EngineFiles f(caseDir);
        c.prepare(f);
        // When the folder cannot be made there is no store file. before then stays empty and the
        // comparison further down is skipped.
        const std::string before = std::filesystem::is_regular_file(f.store) ? readFile(f.store) : "";
        Engine e(f.setup(usb, procs));
        EXPECT_FALSE(e.store()) << c.name;
        // The second tick shows that the failure stays on the card and that later ticks go on
        // giving the same empty snapshot.
        for (double t : {now, now + 10}) {
            auto s = e.tick(t, false);
            ASSERT_EQ(s.status.cards.size(), 1u) << c.name;
            const Card& store = s.status.cards[0];
            EXPECT_EQ(store.title, "Store");
            EXPECT_EQ(store.level, Card::Level::bad);
            EXPECT_EQ(store.headline, "Cannot open");
            EXPECT_TRUE(store.detail.starts_with(c.expected)) << c.name << ": " << store.detail;
            // The refresh result and the card carry the same text, so the two cannot give
            // different reasons.
            EXPECT_EQ(s.refreshed, Result<void>(Error(store.detail)));
            EXPECT_TRUE(flat(s.events).empty() && s.timeline.empty() && s.usbAll.empty());
        }
        if (!before.empty()) {
            EXPECT_EQ(readFile(f.store), before) << c.name;
        }
        if (std::string(c.name) == "newer schema") {
            // Read with plain SQLite, because the engine has just refused this schema version. "1
            // 2" is one event and version 2: nothing was deleted, and the version was not set
            // back.
            EXPECT_EQ(rawQuery(f.store,
                               "SELECT COUNT(*) || ' ' || (SELECT value FROM meta WHERE key = "
                               "'schema_version') FROM events"),
                      "1 2");
        }
    }
}

// The card says in words which folder could not be made and why: the one in the way, or the system's
// reason (someone else's read-only folder, for an account that is not root).
TEST_F(EngineTest, StoreFolderThatCannotBeMadeIsNamedWithItsCause) {
    // prepare puts the obstacle in place and returns the store path to use; cause works out the
    // end of the expected message from that same path.
    struct Case {
        const char* name;
        std::function<std::filesystem::path(const std::filesystem::path& root)> prepare;  // gives the store
        std::function<std::string(const std::filesystem::path& store)> cause;
    };
    const std::vector<Case> cases{
        {"a file above it",
         [](const auto& root) {
             writeFile(root / "Library", "a file in the way");
             return root / "Library/Application Support/Roomtrace/events.sqlite";
         },
         [](const auto& store) {
             // Three steps up from events.sqlite lead past Roomtrace and Application Support to
             // Library. The message names the file that is in the way, not the folder that was
             // wanted.
             return store.parent_path().parent_path().parent_path().string() + " is a file, not a folder";
         }},
        {"a file where it goes",
         [](const auto& root) {
             writeFile(root / "Roomtrace", "a file in the way");
             return root / "Roomtrace/events.sqlite";
         },
         [](const auto& store) { return store.parent_path().string() + " is a file, not a folder"; }},
        {"a folder it may not write to",
         [](const auto& root) {
             // Mode 0500 lets the owner list and enter the folder but create nothing in it. The
             // chmod at the end of the round gives the write permission back, and in the other
             // rounds it has no such folder to act on.
             std::filesystem::create_directories(root / "shut");
             ::chmod((root / "shut").c_str(), 0500);
             return root / "shut/Roomtrace/events.sqlite";
         },
         [](const auto&) { return std::string("permission denied"); }},
    };
    for (const auto& c : cases) {
        // Root is not held back by permission bits, so the folder would simply be made and there
        // would be no error to check.
        if (::geteuid() == 0 && std::string(c.name) == "a folder it may not write to") continue;
        TempDir caseDir;
        EngineFiles f(caseDir);
        f.store = c.prepare(caseDir.path());
        Engine e(f.setup(usb, procs));
        auto s = e.tick(now, false);
        ASSERT_EQ(s.status.cards.size(), 1u) << c.name;
        EXPECT_EQ(s.status.cards[0].detail, "Cannot make the store's folder " +
                                                f.store.parent_path().string() + ": " + c.cause(f.store))
            << c.name;
        ::chmod((caseDir / "shut").c_str(), 0700);
    }
}

TEST_F(EngineTest, StoreFolderIsMadePrivate) {
    std::filesystem::create_directories(files.store.parent_path());
    // The folder is already there and open to others, so 0700 afterwards means that an existing
    // folder is tightened too, not just one the engine makes.
    std::filesystem::permissions(files.store.parent_path(), std::filesystem::perms(0755));
    auto e = engine();
    ASSERT_TRUE(e->store());
    EXPECT_EQ(fileMode(files.store.parent_path()), 0700u);
    EXPECT_EQ(fileMode(files.store), 0600u);
}

// The store's log is copied into the file by the store's own thread, not by the refresh that wrote: the
// file grows past the log's threshold while nobody closes or checkpoints the store.
TEST_F(EngineTest, TheStoreLogIsCheckpointedOffTheRefresh) {
    auto e = engine();
    ASSERT_TRUE(e->store());
    const auto fileSize = [&] { return std::filesystem::file_size(files.store); };
    // Taken before the first insert. New rows go to the log beside the file first, so only a
    // checkpoint makes the file itself grow.
    const auto before = fileSize();
    // About 8 MB in small transactions, as refreshes and the recorder write them.
    for (int batch = 0; batch < 80; ++batch) {
        // Events within a batch are a millisecond apart and batches a second apart. No two of the
        // 8000 share a time, so none is dropped as a duplicate and each insert reports 100.
        std::vector<Event> events;
        for (int i = 0; i < 100; ++i)
            events.push_back({now + batch + i / 1000.0,
                              Source::hubTrail,
                              "CC",
                              {std::string(800, 'a' + batch % 26), std::to_string(i)}});
        ASSERT_EQ(e->store()->insert(events), 100u);
    }
    // The inserts have returned by now, but the copying runs on another thread, so the size is
    // polled for up to 20 seconds instead of being read once.
    EXPECT_TRUE(waitWithEvents([&] { return fileSize() > before + 2'000'000; }, std::chrono::seconds(20)))
        << "store file still " << fileSize() << " bytes";
    EXPECT_EQ(e->store()->count(), 8000);
}

TEST_F(EngineTest, FoldersMadeForTheStoreAreNeverOpenToOthersWhateverTheUmask) {
    // With a umask of 0 nothing is masked out of the modes asked for, so 0700 has to come from the
    // engine itself. The umask belongs to the whole process and is put back before the first
    // assertion can leave the test.
    const mode_t old = ::umask(0);
    auto e = engine();
    ::umask(old);
    ASSERT_TRUE(e->store());
    // The folder above the store's own was missing as well, and it must not be left with wider
    // permissions.
    EXPECT_EQ(fileMode(files.store.parent_path().parent_path()), 0700u);
    EXPECT_EQ(fileMode(files.store.parent_path()), 0700u);
}

// Logic crashed and was started again between two process looks: the new copy's start and the old one's
// end share one millisecond, in whichever order the look wrote them. The panel, its replay, the command
// line's card and the timeline all keep Logic open since the new copy's start, and the quit line counts
// the old copy's own time.
TEST_F(EngineTest, LogicRestartedWithinOneLookStaysOpenEverywhere) {
    const std::string logic = "Logic Pro", path = "/Applications/Logic Pro.app/Contents/MacOS/Logic Pro";
    // The old copy ran from now - 3000 to now - 480.123, which is 2519.877 seconds: "ran 2519 s"
    // in the log and, rounded down, 41 minutes in the quit line.
    const double opened = now - 3000, restart = now - 480.123;
    const std::vector<std::string> first{logic, "pid 2001", "by you or the system", path},
        second{logic, "pid 2002", "by you or the system", path}, ended{logic, "pid 2001", "ran 2519 s"};
    struct Case {
        const char* name;
        bool endFirst;
        std::vector<std::string> timeline;
    } cases[] = {
        {"start then end", false, {"Logic opened", "Logic opened", "Logic quit after 41 mins"}},
        {"end then start", true, {"Logic opened", "Logic quit after 41 mins", "Logic opened"}},
    };
    for (const auto& c : cases) {
        TempDir caseDir;
        EngineFiles caseFiles(caseDir);
        auto line = [&](double time, const std::string& keyword, const std::vector<std::string>& fields) {
            appendFile(caseFiles.watch, agentLine(time, keyword, fields));
        };
        line(now - 3600, "START", {"pid 900", "power on", "midi on, 3 objects", "controlcore watch on"});
        line(now - 3600, "PRESENT", {"Panorama CS12", "0x14100000", "USB 1", "2467:2031", "0x1"});
        line(opened, "PROC_START", first);
        // Both lines carry the same time, so their order in the file is all that differs between
        // the two cases.
        if (c.endFirst) line(restart, "PROC_END", ended);
        line(restart, "PROC_START", second);
        if (!c.endFirst) line(restart, "PROC_END", ended);
        // The process table is shared by the rounds, so it is emptied first. Only the new copy,
        // 2002, is running when the live tick looks.
        procs->procs.clear();
        procs->add(2002, 1, restart, path);
        usb->set({usbDevice(1, "Panorama CS12", 0x2467, 0x2031, 0x14100000, 1)});
        Engine e(caseFiles.setup(usb, procs, true));

        auto live = e.tick(now, false);
        std::vector<std::string> texts;
        for (const auto& item : live.timeline)
            if (item.text.starts_with("Logic")) texts.push_back(item.text);
        EXPECT_EQ(texts, c.timeline) << c.name;
        EXPECT_EQ(card(live, "Logic")->headline, "Open") << c.name;

        // The first moment is the shared millisecond itself, where the start and the end both
        // already count; the second is the live tick's time.
        for (const double at : {restart, now}) {
            auto past = e.tick(at, true);
            const std::string moment = LogTime().format(at);
            EXPECT_EQ(card(past, "Logic")->headline, "Open") << c.name << " " << moment;
            const Card* cs12 = card(past, "CS12");
            ASSERT_TRUE(cs12) << c.name;
            // No ControlCore line is written in this test, so with Logic open the device shows as
            // not connected. The headline thus depends on the restart being read correctly.
            EXPECT_EQ(cs12->headline, "Not connected to Logic") << c.name << " " << moment;
            auto cli = runProcess(bundleProgram("roomtrace-cli"),
                                  {"card", "--at", moment, "--store", caseFiles.store.string()});
            ASSERT_EQ(cli.status, 0) << cli.err;
            EXPECT_EQ(cli.out, cs12->description() + "\n") << c.name << " " << moment;
        }
    }
}
