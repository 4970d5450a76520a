#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>

#include "BulkImport.hpp"
#include "EventStore.hpp"
#include "Importers.hpp"
#include "Support/TestEnv.hpp"

using namespace roomtrace;
using HubtrailLog::BulkImport;

namespace {
const LogTime kBerlin = LogTime::named("Europe/Berlin");

// Every row of a store in insertion order, all columns, as text.
std::vector<std::string> rows(const std::string& path) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT id, t, source, kind, fields, seq FROM events ORDER BY id", -1, &st,
                       nullptr);
    std::vector<std::string> out;
    while (sqlite3_step(st) == SQLITE_ROW) {
        std::string row;
        for (int c = 0; c < 6; ++c) {
            auto text = sqlite3_column_text(st, c);
            row += text ? reinterpret_cast<const char*>(text) : "NULL";
            row += " | ";
        }
        out.push_back(row);
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

std::string line(const std::string& time, const std::string& rest) { return time + "\t" + rest + "\n"; }

struct Case {
    const char* name;
    std::string text;
};

std::vector<Case> cases() {
    std::string many;
    for (int i = 0; i < 9000; ++i)
        many += line("2025-03-14 21:" + std::string(i / 600 < 10 ? "0" : "") + std::to_string(i / 600) + ":" +
                         (i / 10 % 60 < 10 ? "0" : "") + std::to_string(i / 10 % 60) + ".000",
                     "LOAD\t" + std::to_string(i % 3));
    return {
        {"repeats and equal times",
         line("2025-03-14 21:00:00.000", "JOIN\tKeys") + line("2025-03-14 21:00:00.000", "LEAVE\tKeys") +
             line("2025-03-14 21:00:00.000", "JOIN\tKeys") + line("2025-03-14 21:00:00.0004", "JOIN\tKeys") +
             line("2025-03-14 21:00:01.000", "JOIN\tKeys")},
        {"out of order", line("2025-03-14 21:00:05.000", "B") + line("2025-03-14 21:00:01.000", "A\tx") +
                             line("2025-03-14 21:00:05.000", "C") + line("2025-03-14 21:00:01.000", "A\tx") +
                             line("2025-03-14 21:00:03", "STOP")},
        {"texts that number alike",
         line("2025-03-14 21:00:00.000", "STOP") + line("2025-03-14 21:00:00.000", "STOP\t") +
             line("2025-03-14 21:00:00.000", "A|B\tx") + line("2025-03-14 21:00:00.000", "A\tB|x")},
        {"framing and bytes", std::string("header line\n2025-03-14 21:00:00 JOIN\tno tab after the time\n") +
                                  std::string("2025-03-14 21:00:00.000\tJOIN\tK\0eys\r\n", 36) +
                                  "2025-03-14 21:00:01.000\tJ\xC0IN\ta/b\"\\\x01\xFF\xC2\x85" +
                                  "2025-03-14 21:00:02.000\tX\n" +
                                  std::string("2025-03-14 21:00:03.000\tY\t\xC3\0\xA9\n", 30) +
                                  "2025-03-14 21:00:04.000\tZ\v\n\n"},
        {"autumn hour twice", line("2025-10-26 02:30:00.000", "A") + line("2025-10-26 02:59:00.000", "B") +
                                  line("2025-10-26 02:10:00.000", "C") +
                                  line("2025-10-26 03:00:00.000", "D")},
        {"many, the last one early", many + line("2025-03-14 20:00:00.000", "EARLY")},
        {"no events", "nothing\nhere\n"},
    };
}
}  // namespace

// The rows, their order and their numbers are those of parsing the whole text, numbering the list and
// inserting it, whether the text comes whole or piece by piece.
TEST(BulkImport, StoresWhatParsingTheWholeLogStores) {
    for (const auto& c : cases()) {
        TempDir dir;
        auto reference = (dir / "reference.sqlite").string();
        auto events = HubtrailLog::parse(sanitizeUtf8(c.text), kBerlin, true);
        EventStore(reference).insert(events);
        const auto expected = rows(reference);

        auto whole = (dir / "whole.sqlite").string();
        EventStore wholeStore(whole);
        auto result = BulkImport::run(wholeStore, c.text, kBerlin, nullptr);
        EXPECT_EQ(result.read, events.size()) << c.name;
        EXPECT_EQ(result.added, events.size()) << c.name;
        EXPECT_EQ(rows(whole), expected) << c.name;
        EXPECT_EQ(BulkImport::count(c.text, kBerlin), events.size()) << c.name;

        // One line feed-ended piece after another; sorting, when needed, reads the whole text.
        std::vector<std::string> pieces;
        for (std::size_t start = 0; start < c.text.size();) {
            auto lf = c.text.find('\n', start);
            auto end = lf == std::string::npos ? c.text.size() : lf + 1;
            pieces.push_back(c.text.substr(start, end - start));
            start = end;
        }
        std::size_t next = 0;
        auto piecewise = (dir / "pieces.sqlite").string();
        EventStore piecewiseStore(piecewise);
        result = BulkImport::run(
            piecewiseStore,
            [&]() -> std::optional<std::string_view> {
                if (next == pieces.size()) return std::nullopt;
                return pieces[next++];
            },
            [&] { return c.text; }, kBerlin);
        EXPECT_EQ(result.read, events.size()) << c.name;
        EXPECT_EQ(rows(piecewise), expected) << c.name;
        // Importing again adds nothing.
        EXPECT_EQ(BulkImport::run(wholeStore, c.text, kBerlin, nullptr).added, 0u) << c.name;
    }
}

// With a carry, the rows and the carry left behind are those of numbering each read's events on from it.
TEST(BulkImport, NumbersOnFromACarryAsTheListNumberingDoes) {
    const std::vector<std::string> reads = {
        line("2025-03-14 21:00:00.000", "JOIN\tKeys") + line("2025-03-14 21:00:00.000", "JOIN\tKeys"),
        line("2025-03-14 21:00:00.000", "JOIN\tKeys") + line("2025-03-14 21:00:04.000", "LEAVE\tKeys") +
            line("2025-03-14 21:00:09.500", "LOAD\t1"),
        line("2025-03-14 21:00:30.000", "LOAD\t1") + line("2025-03-14 21:00:09.500", "LOAD\t1") +
            line("2025-03-14 21:00:30.000", "LOAD\t1"),
        "no events here\n",
        line("2025-03-14 21:00:30.000", "LOAD\t1"),
    };
    TempDir dir;
    auto reference = (dir / "reference.sqlite").string(), bulk = (dir / "bulk.sqlite").string();
    EventStore referenceStore(reference), bulkStore(bulk);
    RepeatCarry referenceCarry, bulkCarry;
    for (const auto& text : reads) {
        referenceStore.insert(Event::numberRepeats(HubtrailLog::parse(text, kBerlin, false), referenceCarry));
        BulkImport::run(bulkStore, text, kBerlin, &bulkCarry);
        EXPECT_EQ(rows(bulk), rows(reference)) << text;
        EXPECT_EQ(bulkCarry, referenceCarry) << text;
    }
}

TEST(BulkImport, FailedInsertStoresNothingAndStops) {
    TempDir dir;
    auto path = (dir / "events.sqlite").string();
    EventStore store(path);
    store.insert({Event(1, Source::hubTrail, "OLD")});
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db,
                 "CREATE TRIGGER refuse BEFORE INSERT ON events WHEN NEW.kind = 'BAD' "
                 "BEGIN SELECT RAISE(ABORT, 'refused'); END;",
                 nullptr, nullptr, nullptr);
    sqlite3_close(db);
    // Enough lines for several batches before the refused one, and more after it.
    std::string text;
    for (int i = 0; i < 20000; ++i)
        text += line("2025-03-14 21:00:00." + std::to_string(100 + i % 900), i == 12000 ? "BAD" : "OK");
    for (bool pieces : {false, true}) {
        try {
            if (pieces) {
                bool given = false;
                BulkImport::run(
                    store,
                    [&]() -> std::optional<std::string_view> {
                        if (given) return std::nullopt;
                        given = true;
                        return text;
                    },
                    [&] { return text; }, kBerlin);
            } else {
                BulkImport::run(store, text, kBerlin, nullptr);
            }
            ADD_FAILURE() << "no error";
        } catch (const EventStore::StoreError& e) {
            EXPECT_STREQ(e.what(), "store error: refused");
        }
        EXPECT_EQ(store.count(), 1);
    }
}
