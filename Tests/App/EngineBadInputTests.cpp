#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "App/AppSupport.hpp"
#include "Engine.hpp"
#include "Support/ForeignDatabase.hpp"

using namespace roomtrace;
using namespace roomtrace::test;

namespace {

struct EngineBadInput : EngineFixture {
    // The devices that left, as the snapshot has them.
    static std::vector<std::string> subjects(const Snapshot& s) { return subjects(flat(s.events)); }
    static std::vector<std::string> subjects(const std::vector<Event>& events) {
        std::vector<std::string> out;
        for (const auto& ev : events)
            if (ev.kind == "LEAVE") out.push_back(ev.subject());
        return out;
    }
};

}  // namespace

TEST_F(EngineBadInput, StoreLockedByAnotherWriterWhileATickRuns) {
    agent(now - 60, "LEAVE", {"Before"});
    auto e = engine();
    ASSERT_EQ(subjects(e->tick(now, false)), std::vector<std::string>{"Before"});

    // Another program holds the write lock, with a row of its own in its transaction, until the tick
    // has given up on it.
    std::promise<void> locked, release;
    std::thread writer([&, released = release.get_future()] {
        sqlite3* db = nullptr;
        sqlite3_open(files.store.c_str(), &db);
        sqlite3_exec(db,
                     "BEGIN IMMEDIATE; INSERT INTO events (t, source, kind, fields, seq) "
                     "VALUES (1765886000, 'roomtrace', 'ECHO_TEST_DONE', '[\"0\"]', 0);",
                     nullptr, nullptr, nullptr);
        locked.set_value();
        released.wait();
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    });
    locked.get_future().wait();
    // Opening needs no write: an application started meanwhile opens the store all the same.
    EXPECT_TRUE(Engine(files.setup(usb, procs)).store());
    agent(now + 1, "LEAVE", {"During"});
    auto during = e->tick(now + 2, false);
    // The import waits for a while, then gives up with the store's text; the cards stay up.
    EXPECT_EQ(during.refreshed, Result<void>(Error("store error: database is locked")));
    EXPECT_EQ(subjects(during), std::vector<std::string>{"Before"});
    EXPECT_FALSE(std::any_of(during.status.cards.begin(), during.status.cards.end(),
                             [](const Card& c) { return c.title == "Store"; }));
    release.set_value();
    writer.join();

    // Once the lock is gone the same lines are imported; nothing of either writer is lost.
    auto after = e->tick(now + 20, false);
    EXPECT_TRUE(after.refreshed);
    EXPECT_EQ(subjects(after), (std::vector<std::string>{"Before", "During"}));
    EXPECT_EQ(e->store()->count(), 3);
}

TEST_F(EngineBadInput, LogsReplacedOrTruncatedBetweenTicks) {
    agent(now - 50, "LEAVE", {"One"});
    agent(now - 40, "LEAVE", {"Two"});
    agent(now - 30, "LEAVE", {"Three"});
    auto e = engine();
    e->tick(now, false);

    // Replaced by a shorter file with other lines (a new file where the old one was).
    std::filesystem::remove(files.watch);
    agent(now + 1, "LEAVE", {"Four"});
    e->tick(now + 2, false);
    // Truncated to nothing, then written again.
    writeFile(files.watch, "");
    e->tick(now + 3, false);
    agent(now + 4, "LEAVE", {"Five"});
    auto s = e->tick(now + 5, false);
    EXPECT_TRUE(s.refreshed);
    EXPECT_EQ(subjects(s), (std::vector<std::string>{"One", "Two", "Three", "Four", "Five"}));
    EXPECT_EQ(e->store()->count(), 5);

    // ControlCore's log replaced by one that starts over.
    appendFile(files.controlCore, controlCoreLine(now + 6, "Attached client"));
    e->tick(now + 7, false);
    writeFile(files.controlCore, controlCoreLine(now + 8, "Detached client"));
    e->tick(now + 9, false);
    EXPECT_EQ(e->store()->count(), 7);
}

TEST_F(EngineBadInput, ClockJumpingBackAnHour) {
    usb->set({usbDevice(1, "KeyLab", 0x1c75, 0x028a, 0x14100000, 2)});
    agent(now - 60, "LEAVE", {"Before"});
    auto e = engine();
    ASSERT_EQ(e->tick(now, false).usbAll.back().actual, 2);

    // The clock is set back an hour; the agent goes on writing with the new clock.
    const double back = now - 3600;
    agent(back + 5, "LEAVE", {"After"});
    usb->set({usbDevice(1, "KeyLab", 0x1c75, 0x028a, 0x14100000, 1)});
    auto s = e->tick(back + 10, false);
    EXPECT_TRUE(s.refreshed);
    // The new event shows at once, and what was stored before the jump is still there.
    EXPECT_EQ(subjects(e->store()->events(back - 7200, now + 1)),
              (std::vector<std::string>{"After", "Before"}));
    EXPECT_EQ(subjects(s), std::vector<std::string>{"After"});
    // The USB look does not wait an hour for the clock to catch up.
    EXPECT_EQ(s.usbAll.back().actual, 1);
    // And the ticks after it go on as usual.
    agent(back + 15, "LEAVE", {"Later"});
    auto later = e->tick(back + 20, false);
    EXPECT_EQ(subjects(later), (std::vector<std::string>{"After", "Later"}));
    std::vector<std::string> lines;
    for (const auto& item : later.timeline) lines.push_back(item.text);
    EXPECT_EQ(lines,
              (std::vector<std::string>{"After disconnected", "KeyLab changed speed: 480 Mbps to 12 Mbps",
                                        "KeyLab is running slower than before", "Later disconnected"}));
}

TEST_F(EngineBadInput, EventOfTheSameMillisecondAsNowIsRead) {
    // Stored times are whole milliseconds: an event written 0.4 ms "after" an unrounded now belongs to
    // the same millisecond and is part of "up to now", for a first full read and for an incremental one.
    agent(now + 0.001, "LEAVE", {"First"});
    auto e = engine();
    EXPECT_EQ(subjects(e->tick(now + 0.0006, false)), std::vector<std::string>{"First"});
    agent(now + 5.001, "LEAVE", {"Second"});
    EXPECT_EQ(subjects(e->tick(now + 5.0006, false)), (std::vector<std::string>{"First", "Second"}));
    // In a replay too.
    EXPECT_EQ(subjects(engine()->tick(now + 5.0006, true)), (std::vector<std::string>{"First", "Second"}));
}

// The application handed another program's database where its store belongs: the Store card says why,
// and the file stays exactly as it was, mode included, with no journal left beside it.
TEST_F(EngineBadInput, AnotherProgramsDatabaseAtTheStorePathIsLeftAsItWas) {
    std::filesystem::create_directories(files.store.parent_path());
    test::makeForeignDatabase(files.store);
    const auto before = test::FileState::of(files.store);
    auto e = engine();
    EXPECT_FALSE(e->store());
    EXPECT_EQ(
        e->opened(),
        Result<void>(Error("cannot open store: " + files.store.string() +
                           " is another program's database, not an event store; it was left as it was")));
    auto snapshot = e->tick(now, false);
    EXPECT_TRUE(std::any_of(snapshot.status.cards.begin(), snapshot.status.cards.end(),
                            [](const Card& c) { return c.title == "Store"; }));
    EXPECT_EQ(test::FileState::of(files.store), before);
}
