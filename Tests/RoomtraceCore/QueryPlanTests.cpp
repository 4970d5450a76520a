#include <gtest/gtest.h>
#include <sqlite3.h>

#include <set>
#include <string>

#include "BulkImport.hpp"
#include "EventStore.hpp"
#include "Ingest.hpp"
#include "Support/TestEnv.hpp"

using namespace roomtrace;
using roomtrace::test::appendFile;
using roomtrace::test::writeFile;

namespace {
// Every statement the store's connections run while `recording` is set, as written (parameters unbound).
std::set<std::string> statements;
bool recording = false;

int traced(unsigned, void*, void* stmt, void*) {
    if (recording)
        if (const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt))) statements.insert(sql);
    return 0;
}

int traceConnection(sqlite3* db, const char**, const void*) {
    sqlite3_trace_v2(db, SQLITE_TRACE_STMT, traced, nullptr);
    return SQLITE_OK;
}

// Connections opened while it lives report their statements.
struct StatementTrace {
    StatementTrace() {
        statements.clear();
        sqlite3_auto_extension(reinterpret_cast<void (*)()>(traceConnection));
    }
    ~StatementTrace() {
        recording = false;
        sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(traceConnection));
    }
};

// The plan lines of a statement that walk the whole events table (or one of its indexes whole).
std::vector<std::string> scansOfEvents(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    std::vector<std::string> scans;
    if (sqlite3_prepare_v2(db, ("EXPLAIN QUERY PLAN " + sql).c_str(), -1, &st, nullptr) != SQLITE_OK)
        scans.push_back(std::string("cannot explain: ") + sqlite3_errmsg(db));
    while (st && sqlite3_step(st) == SQLITE_ROW) {
        std::string detail = reinterpret_cast<const char*>(sqlite3_column_text(st, 3));
        if (detail.rfind("SCAN events", 0) == 0) scans.push_back(detail);
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return scans;
}

std::string indexes(const std::string& path) {
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    std::string names;
    sqlite3_exec(
        db, "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'events' ORDER BY name",
        [](void* out, int, char** values, char**) {
            *static_cast<std::string*>(out) += std::string(values[0]) + " ";
            return 0;
        },
        &names, nullptr);
    sqlite3_close(db);
    return names;
}

void runSql(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
}
}  // namespace

// What a refresh, a card, a replay and an import ask of a store full of the in-process recorder's rows
// is answered through an index: the cost follows the rows asked for, not the store's size.
TEST(QueryPlans, EveryQueryOfARefreshUsesAnIndex) {
    TempDir dir;
    const std::string path = (dir / "events.sqlite").string();
    const std::string watch = (dir / "hubtrail.log").string();
    StatementTrace trace;
    auto store = std::make_shared<EventStore>(path);
    std::vector<Event> recorder;
    for (int i = 0; i < 200; ++i)
        recorder.emplace_back(1.7e9 + i, Source::recorder, "LOAD", std::vector<std::string>{"1"});
    store->insert(recorder);
    store->count();  // the one walk that starts the kept total

    writeFile(watch,
              "2025-03-14 21:00:00.000\tJOIN\tKeys\n"
              "2025-03-14 21:05:00.000\tLEAVE\tKeys\n");
    recording = true;
    Ingest ingest(store, watch, (dir / "ControlCore.log").string());
    ingest.tick(1.7e9);
    // The clock stepped back: the line's earlier twin is counted in the log.
    appendFile(watch, "2025-03-14 21:00:00.000\tJOIN\tKeys\n");
    ingest.tick(1.7e9);
    const std::set<std::string> routine = {"LOAD", "PRESENT"};
    store->events(1.7e9, 1.7e9 + 100, routine);
    store->events(1.7e9, 1.7e9 + 100, routine, {Source::hubTrail, Source::controlCore, Source::roomTrace});
    store->events(1.7e9, 1.7e9 + 100, Source::hubTrail);
    store->events(1.7e9, 1.7e9 + 100);
    store->latest(Source::hubTrail);
    store->meta("usb:memory");
    store->setMeta("usb:memory", "{}");
    store->count();
    recording = false;

    std::set<std::string> asked;
    for (const auto& sql : statements)
        if (sql.find("events") != std::string::npos) asked.insert(sql);
    ASSERT_GE(asked.size(), 7u);
    for (const auto& sql : asked) EXPECT_EQ(scansOfEvents(path, sql), std::vector<std::string>{}) << sql;
}

TEST(QueryPlans, AStoreWrittenBeforeTheSourceIndexGetsItAtTheNextOpen) {
    TempDir dir;
    const std::string path = (dir / "events.sqlite").string();
    { EventStore store(path); }
    runSql(path, "DROP INDEX events_source_t");
    EXPECT_EQ(indexes(path), "events_t sqlite_autoindex_events_1 ");
    { EventStore readOnly(path, true); }
    EXPECT_EQ(indexes(path), "events_t sqlite_autoindex_events_1 ");
    { EventStore store(path); }
    EXPECT_EQ(indexes(path), "events_source_t events_t sqlite_autoindex_events_1 ");
}

// The kept total follows rows added by this object, by other writers and by older builds alike.
TEST(QueryPlans, KeptTotalStaysExact) {
    TempDir dir;
    const std::string path = (dir / "events.sqlite").string();
    EventStore store(path);
    EXPECT_EQ(store.count(), 0);
    EXPECT_EQ(store.insert({Event(1, Source::recorder, "A"), Event(2, Source::recorder, "B")}), 2u);
    EXPECT_EQ(store.count(), 2);
    runSql(path, "INSERT INTO events (t, source, kind, fields, seq) VALUES (3, 'hubtrail', 'C', '[]', 0)");
    EXPECT_EQ(store.count(), 3);
    EXPECT_EQ(store.insert({Event(2, Source::recorder, "B"), Event(4, Source::recorder, "D")}), 1u);
    EXPECT_EQ(store.count(), 4);
    EventStore other(path);
    EXPECT_EQ(other.count(), 4);
    runSql(path, "UPDATE meta SET value = 'not a total' WHERE key = 'count:events'");
    EXPECT_EQ(other.count(), 4);
}

// Reading some sources one index range at a time gives what reading all and leaving the others out
// gives, in the same order: by time, then as stored.
TEST(QueryPlans, SomeSourcesReadInTheOrderOfAllRows) {
    TempDir dir;
    EventStore store((dir / "events.sqlite").string());
    std::vector<Event> events;
    const Source sources[] = {Source::recorder, Source::roomTrace, Source::hubTrail, Source::controlCore};
    for (int i = 0; i < 60; ++i)
        events.emplace_back(100 + i % 7, sources[i % 4], i % 5 ? "JOIN" : "LOAD",
                            std::vector<std::string>{std::to_string(i)});
    store.insert(events);
    const std::set<std::string> routine = {"LOAD"};
    auto all = store.events(0, 200, routine);
    std::erase_if(all, [](const Event& e) { return e.source == Source::recorder; });
    EXPECT_EQ(store.events(0, 200, routine, {Source::hubTrail, Source::controlCore, Source::roomTrace}), all);
}
