/*
 * Runs an importer over two logs, a SQLite store and temporary files, and checks that each log
 * line ends up in the store once. A tick reads what is new in both logs, stores it as events and
 * returns how many were new. The place reached in each log is kept in the store's meta entries, so
 * a later importer on the same store can go on from there. The tests disturb that path with a
 * restart, a removed log, failing inserts, an unreadable place and a foreign lock.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "Ingest.hpp"
#include "LogTail.hpp"
#include "Support/TestEnv.hpp"

using namespace roomtrace;
using roomtrace::test::appendFile;
using roomtrace::test::writeFile;

namespace {
// The order of the members matters: the paths are built from dir, and the store is opened at
// storePath. The fixed now lies an hour after the first log lines, and the ControlCore lines carry
// a time but no date.
struct IngestFixture : ::testing::Test {
    TempDir dir;
    std::string storePath = (dir / "events.sqlite").string();
    std::string watch = (dir / "hubtrail.log").string();
    std::string cc = (dir / "ControlCore.log").string();
    std::shared_ptr<EventStore> store = std::make_shared<EventStore>(storePath);
    double now = *LogTime().parse("2025-03-14 22:00:00");

    // Works through a connection of its own, so the store under test meets the failure as it would
    // any other. The trigger sits on events alone, so writes to other tables still succeed.
    void refuseInserts(bool on) {
        sqlite3* db = nullptr;
        sqlite3_open(storePath.c_str(), &db);
        sqlite3_exec(
            db,
            on ? "CREATE TRIGGER refuse BEFORE INSERT ON events BEGIN SELECT RAISE(ABORT, 'locked'); END;"
               : "DROP TRIGGER refuse;",
            nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
};

// The three equal JOIN lines differ only in their repeat number, 0, 1 and 2.
const std::string kLines =
    "2025-03-14 21:00:00.000\tJOIN\tKeys\n"
    "2025-03-14 21:00:00.000\tJOIN\tKeys\n"
    "2025-03-14 21:00:00.000\tJOIN\tKeys\n"
    "2025-03-14 21:00:01.000\tLEAVE\tKeys\t0x14100000\n";
}  // namespace

TEST_F(IngestFixture, ImportsIncrementallyAndResumesAfterRestart) {
    writeFile(watch, kLines);
    {
        Ingest ingest(store, watch, cc);
        EXPECT_EQ(ingest.tick(now), 4u);
        auto rows = store->events(0, 2e9);
        ASSERT_EQ(rows.size(), 4u);
        EXPECT_EQ(rows[2].seq, 2);
        EXPECT_EQ(LogTail::fromJson(*store->meta("tail:watch"))->offset, kLines.size());
        auto savedCc = store->meta("tail:controlcore");
        EXPECT_EQ(ingest.tick(now), 0u);
        EXPECT_EQ(store->meta("tail:controlcore"), savedCc);
        // Only the JOIN is a whole line, so the next tick counts 1 and leaves the STO for later.
        appendFile(watch, "2025-03-14 21:00:00.000\tJOIN\tKeys\n2025-03-14 21:00:02.000\tSTO");
        EXPECT_EQ(ingest.tick(now), 1u);
        EXPECT_EQ(store->count(), 5);
    }
    // While nothing ran: the partial line was finished, ControlCore wrote a line.
    appendFile(watch, "P\n");
    writeFile(cc, "[21:59:50] Registered Logic\n");
    Ingest restarted(store, watch, cc);
    // The two are the completed STOP and the ControlCore line, which brings the five stored events
    // to seven.
    EXPECT_EQ(restarted.tick(now), 2u);
    auto rows = store->events(0, 2e9);
    ASSERT_EQ(rows.size(), 7u);
    // The fourth identical JOIN (written later, same millisecond) was numbered on from the carry.
    EXPECT_EQ(rows[3].kind, "JOIN");
    EXPECT_EQ(rows[3].seq, 3);
    EXPECT_EQ(rows.back().kind, "CC_REGISTER");
}

TEST_F(IngestFixture, MissingLogKeepsItsPlace) {
    writeFile(watch, kLines);
    Ingest ingest(store, watch, cc);
    ingest.tick(now);
    auto saved = store->meta("tail:watch");
    std::filesystem::remove(watch);
    writeFile(cc, "[21:00:00] Attached client\n");
    EXPECT_EQ(ingest.tick(now), 1u);
    // The other log was imported in the same tick, yet the place in the missing one is untouched.
    EXPECT_EQ(store->meta("tail:watch"), saved);
}

TEST_F(IngestFixture, FailedInsertOffersTheLinesAgainOnTheNextTick) {
    writeFile(watch, kLines);
    writeFile(cc, "[21:00:00] Attached client\n");
    Ingest ingest(store, watch, cc);
    refuseInserts(true);
    EXPECT_THROW(ingest.tick(now), EventStore::StoreError);
    // No place may be stored without its lines, or they would be skipped for good.
    EXPECT_EQ(store->meta("tail:watch"), std::nullopt);
    refuseInserts(false);
    EXPECT_EQ(ingest.tick(now), 5u);
    EXPECT_EQ(store->count(), 5);
}

TEST_F(IngestFixture, FailedInsertAfterTheFirstReadKeepsTheRepeatCount) {
    writeFile(watch, kLines);
    Ingest ingest(store, watch, cc);
    ASSERT_EQ(ingest.tick(now), 4u);
    // A fourth identical line of the same millisecond is numbered on from the three already stored,
    // also when its first insert fails.
    appendFile(watch, "2025-03-14 21:00:00.000\tJOIN\tKeys\n");
    refuseInserts(true);
    EXPECT_THROW(ingest.tick(now), EventStore::StoreError);
    refuseInserts(false);
    // The failed tick must not advance the count in memory either, or this line would get number
    // 4.
    EXPECT_EQ(ingest.tick(now), 1u);
    auto rows = store->events(0, 2e9);
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[3].seq, 3);
}

TEST_F(IngestFixture, UndecodableStoredPlaceStartsOverWithoutDuplicates) {
    writeFile(watch, kLines);
    Ingest(store, watch, cc).tick(now);
    store->setMeta("tail:watch", "{broken");
    EXPECT_EQ(Ingest::load(*store, "tail:watch"), LogTail());
    Ingest again(store, watch, cc);
    // The whole log is read again, but the equal lines get the same numbers as before and match
    // the stored events.
    EXPECT_EQ(again.tick(now), 0u);
    EXPECT_EQ(store->count(), 4);
}

TEST_F(IngestFixture, ATickWithNothingNewWritesNothing) {
    writeFile(watch, kLines);
    writeFile(cc, "[21:00:00] Attached client\n");
    Ingest ingest(store, watch, cc);
    ASSERT_EQ(ingest.tick(now), 5u);
    // Another program holds the store's write lock: a refresh that found no new lines neither waits for
    // it nor fails.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(storePath.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(ingest.tick(now), 0u);
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    // The place still moves with the log.
    appendFile(watch, "2025-03-14 21:00:03.000\tJOIN\tPads\n");
    EXPECT_EQ(ingest.tick(now), 1u);
    EXPECT_EQ(LogTail::fromJson(*store->meta("tail:watch"))->offset, ingest.watchTail().offset);
}
