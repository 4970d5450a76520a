/*
 * Exercises the SQLite-backed event store from outside: events go in through insert, come back
 * through range queries, and the file is then checked or altered through raw SQLite connections
 * that bypass the store. Tests work in a temporary folder, so what they share is code, not data.
 * Where a test plants rows or versions the store would not write itself, it first lets a store
 * create the schema, or builds an old one by hand, and then opens the store on the result. Refused
 * opens and failed writes are compared by message text, so rewording an error in the store breaks
 * tests here.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "EventStore.hpp"
#include "FieldCodec.hpp"
#include "Support/LargestSize.hpp"
#include "Support/TestEnv.hpp"

using namespace roomtrace;
using roomtrace::test::fileMode;
using roomtrace::test::writeFile;

namespace {
// Uses its own connection, so the change reaches the store as another program's would. The ASSERT
// returns only from this helper, not from the calling test. The EXPECT on the statement lets the
// cleanup below run after a failure too; sqlite3_free accepts the null left by a success.
void rawExec(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(db);
}

// Turns a thrown StoreError into its text so that a test can compare it in one line. An action
// that succeeds gives "(no error)", which then shows up as a mismatch; exceptions of other types
// pass through to the test.
std::string expectStoreError(const std::function<void()>& f) {
    try {
        f();
    } catch (const EventStore::StoreError& e) {
        return e.what();
    }
    return "(no error)";
}
}  // namespace

TEST(EventStore, InsertsOnceAndReadsBackInOrder) {
    TempDir dir;
    EventStore store((dir / "events.sqlite").string());
    // Given out of time order on purpose. The second and third differ only in the last argument, 1
    // against the default, which is what makes them two rows instead of a duplicate.
    std::vector<Event> events{
        Event(20, Source::hubTrail, "LEAVE", {"Keys", "a/b"}), Event(10, Source::recorder, "JOIN", {"Keys"}),
        Event(10, Source::recorder, "JOIN", {"Keys"}, 1), Event(15, Source::controlCore, "CC", {})};
    EXPECT_EQ(store.insert(events), 4u);
    // The return value counts rows really added, so repeating the same batch gives 0 and the count
    // stays at 4.
    EXPECT_EQ(store.insert(events), 0u);
    EXPECT_EQ(store.count(), 4);
    auto all = store.events(0, 100);
    ASSERT_EQ(all.size(), 4u);
    // Ordered by time 10, 10, 15, 20: the two events at 10 come first, in the order they were
    // inserted, and events[0] at 20 comes last.
    EXPECT_EQ(all[0], events[1]);
    EXPECT_EQ(all[1], events[2]);
    EXPECT_EQ(all[3], events[0]);
    // Both ends of the range are inclusive, so 15 to 15 still finds the event at 15.
    EXPECT_EQ(store.events(15, 15).size(), 1u);
    EXPECT_EQ(store.events(0, 100, Source::recorder).size(), 2u);
    // A set of kinds names what to leave out: without JOIN and CC only the LEAVE event remains.
    // The set is spelled out to pick this overload over the one that takes a source.
    EXPECT_EQ(store.events(0, 100, std::set<std::string>{"JOIN", "CC"}), std::vector<Event>{events[0]});
    EXPECT_EQ(store.latest(Source::recorder), 10.0);
    EXPECT_EQ(store.latest(Source::roomTrace), std::nullopt);
    EXPECT_EQ(store.insert(std::vector<Event>{}), 0u);
}

TEST(EventStore, SchemaPragmasAndFileModes) {
    TempDir dir;
    auto path = (dir / "events.sqlite").string();
    {
        EventStore store(path);
        store.insert({Event(1, Source::hubTrail, "A")});
        // The modes are read while the store is open, because SQLite normally removes the -wal and
        // -shm files when the last connection closes. The insert before this makes sure there has
        // been a write.
        EXPECT_EQ(fileMode(path), 0600u);
        EXPECT_EQ(fileMode(path + "-wal"), 0600u);
        EXPECT_EQ(fileMode(path + "-shm"), 0600u);
        EXPECT_EQ(store.meta("schema_version"), "1");
        EXPECT_EQ(store.meta("time_ms"), "1");
        EXPECT_EQ(store.schemaVersion(), 1);
        EXPECT_EQ(store.meta("never"), std::nullopt);
        store.setMeta("k", "v1");
        store.setMeta("k", "v2");
        EXPECT_EQ(store.meta("k"), "v2");
    }
    // The journal mode is kept in the database file itself, so a fresh connection made after the
    // store has closed still reports "wal".
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &st, nullptr);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "wal");
    sqlite3_finalize(st);
    sqlite3_close(db);
}

// The encoded text is stored in the fields column, which belongs to the table's UNIQUE key. A
// change in escaping, such as writing a/b without the backslash, would make an event already
// stored look new and add it twice.
TEST(EventStore, FieldsJsonTextIsStable) {
    struct Case {
        std::vector<std::string> fields;
        std::string text;
    } cases[] = {
        {{}, "[]"},
        {{"a/b", "c"}, R"(["a\/b","c"])"},
        {{"q\"uote\\", "tab\there", "nl\n", "\x01"}, R"(["q\"uote\\","tab\there","nl\n","\u0001"])"},
        {{"Größe ✓"}, "[\"Größe ✓\"]"},
    };
    for (auto& c : cases) {
        EXPECT_EQ(FieldCodec::encode(c.fields), c.text);
        EXPECT_EQ(FieldCodec::decode(c.text), c.fields);
    }
    // Decoding is all or nothing: ["a",null] gives an empty list, not a list holding just "a". The
    // empty string and valid JSON that is no array end the same way.
    for (std::string bad : {"", "not json", "{\"a\":1}", "[1,2]", "[\"a\",null]", "\"a\""})
        EXPECT_TRUE(FieldCodec::decode(bad).empty()) << bad;
    EXPECT_EQ(FieldCodec::decode(R"([ "a" , "b" ])"), (std::vector<std::string>{"a", "b"}));
}

TEST(EventStore, ReaderSkipsUnknownSourcesAndBadFields) {
    TempDir dir;
    auto path = (dir / "events.sqlite").string();
    { EventStore store(path); }
    // The store has already created the schema and set its time_ms mark, so the next open does not
    // rewrite these rows; what the test sees is the reader's own handling of them.
    rawExec(
        path,
        "INSERT INTO events (t, source, kind, fields, seq) VALUES (1, 'elsewhere', 'A', '[]', 0);"
        "INSERT INTO events (t, source, kind, fields, seq) VALUES (2, 'hubtrail', 'B', 'garbage', 0);"
        "INSERT INTO events (t, source, kind, fields, seq) VALUES (3.0004, 'hubtrail', 'C', '[\"x\"]', 0);");
    EventStore store(path);
    auto all = store.events(0, 10);
    ASSERT_EQ(all.size(), 2u);
    // Unreadable fields cost the event only its fields: the row with 'garbage' comes back with an
    // empty list. The row from 'elsewhere' is dropped as a whole.
    EXPECT_EQ(all[0], Event(2, Source::hubTrail, "B"));
    // The stored 3.0004 is rounded to whole milliseconds on reading.
    EXPECT_EQ(all[1].time, 3.0);
    // count() counts rows in the table, including the one with the unknown source that events()
    // leaves out.
    EXPECT_EQ(store.count(), 3);
}

TEST(EventStore, MillisecondMigrationRunsOnce) {
    TempDir dir;
    auto path = (dir / "old.sqlite").string();
    // An old store: schema version 1, but no time_ms entry. Its two rows differ only below a
    // millisecond, so 1.0004 and 1.0001 both become 1.0 and collide on the UNIQUE key. The
    // migration has to merge them instead of failing.
    rawExec(path,
            "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
            "CREATE TABLE events (id INTEGER PRIMARY KEY, t REAL NOT NULL, source TEXT NOT NULL, kind TEXT "
            "NOT NULL,"
            " fields TEXT NOT NULL, seq INTEGER NOT NULL DEFAULT 0, UNIQUE (t, source, kind, fields, seq));"
            "INSERT INTO meta VALUES ('schema_version', '1');"
            "INSERT INTO events (t, source, kind, fields, seq) VALUES (1.0004, 'hubtrail', 'A', '[]', 0);"
            "INSERT INTO events (t, source, kind, fields, seq) VALUES (1.0001, 'hubtrail', 'A', '[]', 0);");
    {
        EventStore store(path);
        EXPECT_EQ(store.count(), 1);
        EXPECT_EQ(store.events(0, 10).at(0).time, 1.0);
        EXPECT_EQ(store.meta("time_ms"), "1");
    }
    // Added once time_ms is set, so the finer time shows whether the next open migrates again.
    rawExec(path,
            "INSERT INTO events (t, source, kind, fields, seq) VALUES (2.0004, 'hubtrail', 'A', '[]', 0);");
    EventStore again(path);
    // Read through raw SQLite because the store rounds times when it reads. Had the row been
    // migrated to 2.0, the condition t > 2 would match nothing and the step would give no row.
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT t FROM events WHERE t > 2", -1, &st, nullptr);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_double(st, 0), 2.0004);  // not migrated a second time
    sqlite3_finalize(st);
    sqlite3_close(db);
}

TEST(EventStore, SchemaVersionRules) {
    TempDir dir;
    auto path = (dir / "events.sqlite").string();
    { EventStore store(path); }
    rawExec(path, "UPDATE meta SET value = '2' WHERE key = 'schema_version'");
    const std::string newer = "store was written by a newer version (schema 2, this build reads 1): " + path;
    EXPECT_EQ(expectStoreError([&] { EventStore s(path); }), newer);
    EXPECT_EQ(expectStoreError([&] { EventStore s(path, true); }), newer);
    // A version that is not a number does not count as newer: the read-write open accepts the
    // store and writes "1" back.
    rawExec(path, "UPDATE meta SET value = 'abc' WHERE key = 'schema_version'");
    {
        EventStore store(path);
        EXPECT_EQ(store.meta("schema_version"), "1");
    }
    EventStore readOnly(path, true);
    EXPECT_EQ(readOnly.count(), 0);
}

TEST(EventStore, VersionBeyondSixtyFourBitsIsNewerAndRefused) {
    TempDir dir;
    auto path = (dir / "events.sqlite").string();
    { EventStore store(path); }
    // Twenty digits, more than INT64_MAX with its nineteen. A parse that failed or wrapped round
    // could take this for an old or broken version and overwrite it, as happens with 'abc'.
    rawExec(path, "UPDATE meta SET value = '99999999999999999999' WHERE key = 'schema_version'");
    const std::string newer =
        "store was written by a newer version (schema 99999999999999999999, this build reads 1): " + path;
    EXPECT_EQ(expectStoreError([&] { EventStore s(path); }), newer);
    EXPECT_EQ(expectStoreError([&] { EventStore s(path, true); }), newer);
    try {
        EventStore s(path);
    } catch (const EventStore::StoreError& e) {
        EXPECT_EQ(e.kind(), EventStore::StoreError::Kind::newerSchema);
        // The number is clamped to INT64_MAX, while the message keeps the digits as they were
        // stored.
        EXPECT_EQ(e.found(), INT64_MAX);
        EXPECT_EQ(e.supported(), 1);
    }
    // The refusal leaves the stored version as it was.
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT value FROM meta WHERE key = 'schema_version'", -1, &st, nullptr);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "99999999999999999999");
    sqlite3_finalize(st);
    sqlite3_close(db);
}

TEST(EventStore, PathsAreAlwaysPlainFileNames) {
    TempDir dir;
    EXPECT_EQ(expectStoreError([&] { EventStore s(""); }), "cannot open store: no file name given");
    // Names SQLite would otherwise read as a database in memory or a URI are files in the current folder.
    auto cwd = std::filesystem::current_path();
    // The names are relative, so the process's current folder is moved into the temporary one for
    // the loop and put back at the end. It is shared by the whole process, so code running in
    // parallel would see it too.
    std::filesystem::current_path(dir.path());
    for (std::string name : {":memory:", "file:events.sqlite?mode=memory", "a #b%20?immutable=0&c"}) {
        {
            EventStore store(name);
            store.insert({Event(1, Source::hubTrail, "A")});
        }
        EXPECT_TRUE(std::filesystem::is_regular_file(dir / name)) << name;
        // Opening the name a second time proves the row reached a file: a database in memory would
        // have vanished with the first store and counted 0.
        EXPECT_EQ(EventStore(name).count(), 1) << name;
        // Read-only, a store no program has open is read as the file alone, through a name of SQLite's
        // own form: the same file still.
        EXPECT_EQ(EventStore(name, true).count(), 1) << name;
    }
    std::filesystem::current_path(cwd);
}

TEST(EventStore, InvalidUtf8IsStoredRepairedAndReadsBackAsWritten) {
    TempDir dir;
    EventStore store((dir / "events.sqlite").string());
    // U+FFFD, the bytes EF BF BD, replaces what is not valid UTF-8: FF and C0 cannot occur in it,
    // and E2 82 lacks its third byte. The valid four-byte F0 9F 8E B9 stays as it is. Literals are
    // split before "eys" because e is a hex digit and would be read as part of the escape.
    struct Case {
        std::string kind, field, storedKind, storedField;
    } cases[] = {
        {"JOIN",
         "K\xFF"
         "eys",
         "JOIN",
         "K\xEF\xBF\xBD"
         "eys"},
        {"JOIN", "\xE2\x82", "JOIN", "\xEF\xBF\xBD"},  // a sequence cut short is one replacement
        {"J\xC0IN", "a/b\t\xF0\x9F\x8E\xB9", "J\xEF\xBF\xBDIN", "a/b\t\xF0\x9F\x8E\xB9"},
    };
    double t = 1;
    for (auto& c : cases) {
        EXPECT_EQ(store.insert({Event(t, Source::hubTrail, c.kind, {c.field, "ok"})}), 1u);
        auto back = store.events(t, t);
        ASSERT_EQ(back.size(), 1u);
        EXPECT_EQ(back[0], Event(t, Source::hubTrail, c.storedKind, {c.storedField, "ok"}));
        // The repaired row is the one the importers would have stored: the same event adds nothing.
        EXPECT_EQ(store.insert(back), 0u);
        // Each case gets its own second, so the query from t to t finds that case's row alone.
        t += 1;
    }
}

TEST(EventStore, OpenErrors) {
    TempDir dir;
    EXPECT_EQ(
        expectStoreError([&] { EventStore s((dir / "missing/events.sqlite").string()); }),
        "cannot open store: " + (dir / "missing/events.sqlite").string() + ": No such file or directory");
    writeFile(dir / "text.sqlite", std::string(4096, 'x'));
    EXPECT_EQ(expectStoreError([&] { EventStore s((dir / "text.sqlite").string()); }),
              "store error: file is not a database");
    // The refused open must not have written a database header over the file's contents.
    EXPECT_EQ(roomtrace::test::readFile(dir / "text.sqlite"), std::string(4096, 'x'));
    // A read-only open of a file without the meta table fails with the statement's error.
    EXPECT_EQ(expectStoreError([&] {
                  // rfind with position 0 tests for a prefix, so only the start of the message is
                  // fixed here.
                  EventStore s((dir / "none.sqlite").string(), true);
              }).rfind("cannot open store", 0),
              0u);
}

TEST(EventStore, ConcurrentBatchesOnOneObjectNeverInterleave) {
    TempDir dir;
    EventStore store((dir / "events.sqlite").string());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&store, t] {
            for (int batch = 0; batch < 25; ++batch) {
                std::vector<Event> events;
                // Times do not overlap between threads or batches: thread 2, batch 3, row 5 gets
                // 20305, and a thread's highest offset is 2419, below the step of 10000. Every
                // insert must therefore report exactly 20 new rows.
                for (int i = 0; i < 20; ++i)
                    events.emplace_back(t * 10000 + batch * 100 + i, Source::recorder, "LOAD",
                                        std::vector<std::string>{"x"});
                EXPECT_EQ(store.insert(events), 20u);
                // Reads and meta writes are mixed in so that the threads compete over more than
                // the insert path of the shared object.
                store.events(0, 1e9);
                store.setMeta("k" + std::to_string(t), std::to_string(batch));
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(store.count(), 4 * 25 * 20);
}

TEST(EventStore, SecondConnectionWaitsForAShortWriteInsteadOfFailing) {
    TempDir dir;
    auto path = (dir / "events.sqlite").string();
    EventStore first(path);
    sqlite3* other = nullptr;
    sqlite3_open(path.c_str(), &other);
    // BEGIN IMMEDIATE takes the write lock at once, so the insert below meets a lock that is held
    // until the other thread commits after 300 ms.
    sqlite3_exec(other, "BEGIN IMMEDIATE; INSERT INTO meta VALUES ('x', 'y');", nullptr, nullptr, nullptr);
    std::thread release([other] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
    });
    EXPECT_EQ(first.insert({Event(1, Source::hubTrail, "A")}), 1u);
    // The thread uses the other connection, so it has to finish before that connection is closed.
    release.join();
    sqlite3_close(other);
}

// The questions asked on every refresh see what another program stored since the last time they were
// asked, and leave the other program free to write and to fold the journal back into the file.
TEST(EventStore, RepeatedQuestionsSeeWhatOthersStoredMeanwhile) {
    TempDir dir;
    auto path = (dir / "events.sqlite").string();
    EventStore store(path);
    store.insert({Event(1, Source::hubTrail, "A"), Event(2, Source::hubTrail, "B")});
    store.setMeta("k", "one");
    for (int round = 0; round < 3; ++round) {
        const double t = 10 + round;
        const std::string value = "v" + std::to_string(round);
        // The first round sees the event at 2 from the setup. Later ones see what the round before
        // wrote from outside: in round 1, t is 11 and the latest is 10.
        EXPECT_EQ(store.latest(Source::hubTrail), round == 0 ? 2 : t - 1);
        // These questions are asked before the outside write so that the store has answered them
        // once already; an answer or a read snapshot kept from here would make the checks after
        // the write fail.
        EXPECT_TRUE(store.meta("k"));
        EXPECT_FALSE(store.events(0, 100, std::set<std::string>{"X"}).empty());
        EXPECT_FALSE(store.events(0, 100, Source::hubTrail).empty());
        // The checkpoint asks SQLite to copy the log into the file and empty it, so the answers
        // below have to hold across that as well.
        rawExec(path, "INSERT INTO events (t, source, kind, fields, seq) VALUES (" + std::to_string(t) +
                          ", 'hubtrail', 'C', '[]', 0); INSERT OR REPLACE INTO meta VALUES ('k', '" + value +
                          "'); PRAGMA wal_checkpoint(TRUNCATE);");
        EXPECT_EQ(store.latest(Source::hubTrail), t);
        EXPECT_EQ(store.meta("k"), value);
        // No event has kind X, so excluding it keeps the new row and still goes through the query
        // with a set.
        EXPECT_EQ(store.events(t, t, std::set<std::string>{"X"}).size(), 1u);
        EXPECT_EQ(store.events(t, t, Source::hubTrail).size(), 1u);
    }
}

TEST(EventStore, FailedBatchStoresNothing) {
    TempDir dir;
    auto path = (dir / "events.sqlite").string();
    EventStore store(path);
    store.insert({Event(1, Source::hubTrail, "OLD")});
    // A trigger makes the third row of a batch fail.
    rawExec(path,
            "CREATE TRIGGER refuse BEFORE INSERT ON events WHEN NEW.kind = 'BAD' "
            "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    std::vector<Event> batch{Event(2, Source::hubTrail, "A"), Event(3, Source::hubTrail, "B"),
                             Event(4, Source::hubTrail, "BAD")};
    EXPECT_EQ(expectStoreError([&] { store.insert(batch); }), "store error: refused");
    EXPECT_EQ(store.count(), 1);
    EXPECT_EQ(store.insert({Event(5, Source::hubTrail, "C")}), 1u);  // no transaction left open
}

// A producer that fails after its first rows: neither kind of batch leaves rows or an open transaction.
TEST(EventStore, ProducerThatThrowsStoresNothing) {
    TempDir dir;
    EventStore store((dir / "events.sqlite").string());
    Event first(1, Source::hubTrail, "A");
    int calls = 0;
    // The first call delivers a row and the second throws, so the failure comes when the insert
    // has already begun. The producer's own exception type must reach the caller, not a
    // StoreError.
    std::function<const Event*()> events = [&]() -> const Event* {
        if (++calls > 1) throw std::runtime_error("producer failed");
        return &first;
    };
    EXPECT_THROW(store.insert(events), std::runtime_error);

    EventStore::RowBatch batch;
    batch.text = "B[]";
    batch.rows.push_back({2.0, 0, 0, 1, 1, 2});
    // Reset so that the second producer, too, delivers once before it throws.
    calls = 0;
    std::function<const EventStore::RowBatch*()> batches = [&]() -> const EventStore::RowBatch* {
        if (++calls > 1) throw std::runtime_error("producer failed");
        return &batch;
    };
    EXPECT_THROW(store.insert(batches), std::runtime_error);

    EXPECT_EQ(store.count(), 0);
    EXPECT_EQ(store.insert({Event(5, Source::hubTrail, "C")}), 1u);
}

TEST(EventStore, ExcludedKindsAreLeftOutExactly) {
    TempDir dir;
    EventStore store((dir / "events.sqlite").string());
    store.insert({Event(10, Source::hubTrail, "LOAD", {"1"}), Event(11, Source::hubTrail, "LEAVE", {"A"}),
                  Event(12, Source::controlCore, "CC", {"x"}), Event(13, Source::recorder, "load", {"2"}),
                  Event(14, Source::hubTrail, "CC_GAP", {"3"}), Event(15, Source::hubTrail, "LEAVE", {"B"})});
    std::vector<std::string> kinds;
    // LOAD and CC drop the events at 10 and 12. "load" differs in case and CC_GAP only starts with
    // CC, so both stay.
    for (const auto& e : store.events(10, 15, std::set<std::string>{"LOAD", "CC"})) kinds.push_back(e.kind);
    // Whole kinds, case and all; the order of the day is kept.
    EXPECT_EQ(kinds, (std::vector<std::string>{"LEAVE", "load", "CC_GAP", "LEAVE"}));
    // An empty set excludes nothing, and both ends of the range count: six events from 10 to 15.
    EXPECT_EQ(store.events(10, 15, std::set<std::string>{}).size(), 6u);
    // Four events lie between 11 and 14, and only the LEAVE at 11 is taken out; the one at 15 is
    // outside the range anyway.
    EXPECT_EQ(store.events(11, 14, std::set<std::string>{"LEAVE"}).size(), 3u);
}

TEST(EventStore, DecodeAgreesWithTheJsonReader) {
    // The reference: any JSON array of strings, anything else an empty list.
    auto reference = [](const std::string& text) {
        // With exceptions turned off, a failed parse gives a discarded value, which is no array
        // and so becomes the empty list.
        auto json = nlohmann::json::parse(text, nullptr, false);
        std::vector<std::string> out;
        if (!json.is_array()) return out;
        for (const auto& item : json) {
            if (!item.is_string()) return std::vector<std::string>{};
            out.push_back(item.get<std::string>());
        }
        return out;
    };
    const std::vector<std::string> texts{"[]",
                                         "[\"\"]",
                                         "[\"a\",\"b\"]",
                                         R"(["a\/b","q\"uote","back\\slash","\b\f\n\r\t"])",
                                         "[ \"a\" ]",
                                         "[\"a\", \"b\"]",
                                         "[\"a\",]",
                                         "[\"a\"",
                                         "[\"a\"]x",
                                         "[1]",
                                         "[\"a\",1]",
                                         "{}",
                                         "",
                                         "[\"\\u00e9\\ud83c\\udfb9\"]",
                                         "[\"\\x\"]",
                                         "[\"caf\xc3\xa9\"]",
                                         "[\"bad \xff\"]",
                                         "[\"tab\there\"]",
                                         "[\"del\x7f\"]",
                                         "[[\"a\"]]",
                                         "[\"a\"]\n",
                                         "null",
                                         "[\"unterminated]"};
    for (const auto& text : texts) EXPECT_EQ(FieldCodec::decode(text), reference(text)) << text;
    for (const auto& fields :
         std::vector<std::vector<std::string>>{{}, {"a/b", "x\"y", "\x01"}, {"\xc3\xa9", ""}})
        EXPECT_EQ(FieldCodec::decode(FieldCodec::encode(fields)), fields);
}

// A long insert in pieces, with the checkpoints in the background: the log stays near 4,000 pages however
// many rows go in, and a failure part way keeps the pieces committed before it, each whole.
TEST(EventStore, LongInsertInPiecesKeepsTheLogBoundedAndItsCommittedPieces) {
    TempDir dir;
    const std::string path = (dir / "events.sqlite").string();
    EventStore store(path);
    store.checkpointInBackground();
    store.commitInPieces();
    constexpr int kRows = 300'000;
    // Makes a producer that carries its own counter and event. The pointer it returns leads to
    // that one event, which the next call overwrites, and null ends the input. A failAt of -1
    // never matches, since the counter starts at 0.
    const auto rows = [](int total, int failAt) {
        return [total, failAt, i = 0, event = Event()]() mutable -> const Event* {
            if (i == failAt) throw std::runtime_error("the source failed");
            if (i == total) return nullptr;
            // One millisecond per row keeps the times distinct after rounding, so no row is lost
            // as a duplicate.
            event = Event(1'700'000'000 + i / 1000.0, Source::hubTrail, "LOAD",
                          {std::to_string(i), "a field long enough to fill the pages quickly"});
            ++i;
            return &event;
        };
    };
    // Has to be watching before the insert starts, since the log's peak comes while rows are going
    // in.
    test::LargestSize wal(path + "-wal");
    EXPECT_EQ(store.insert(std::function<const Event*()>(rows(kRows, -1))), std::size_t(kRows));
    const long long largest = wal.stop();
    // The store must exceed 48 MiB, or a small log would prove nothing. The log may reach 24 MiB:
    // 4,000 pages of 4,096 bytes come to just under 16 MiB, and the other 8 leave room for a
    // piece.
    EXPECT_GT(test::sizeOf(path), 3 * (16 << 20)) << "a store much larger than the bound";
    EXPECT_LE(largest, (16 << 20) + (8 << 20)) << "4,000 pages and a piece";

    const std::string second = (dir / "second.sqlite").string();
    EventStore failing(second);
    failing.commitInPieces();
    EXPECT_THROW(failing.insert(std::function<const Event*()>(rows(kRows, kRows / 2))), std::runtime_error);
    const auto kept = failing.events(0, 2e9);
    EXPECT_GT(kept.size(), 0u) << "the pieces before the failure stay";
    // The source fails after handing over 150,000 rows. The piece still open at that moment is
    // rolled back, so fewer than that remain.
    EXPECT_LT(kept.size(), std::size_t(kRows / 2));
    // Times rise with the row number, so row i must carry the text of i. A gap or a half-kept
    // piece in the middle would shift the numbers and stop the test at the first mismatch.
    for (std::size_t i = 0; i < kept.size(); ++i) ASSERT_EQ(kept[i].fields.front(), std::to_string(i));
}
