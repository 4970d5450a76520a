#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "BulkImport.hpp"
#include "FileRead.hpp"
#include "GrowingLog.hpp"
#include "Ingest.hpp"
#include "StoreRows.hpp"
#include "Support/TestEnv.hpp"

using namespace roomtrace;
using roomtrace::test::appendFile;
using roomtrace::test::storedRows;
using roomtrace::test::writeFile;

namespace {
// A line at a local wall-clock time of `day`, seconds counted from midnight.
std::string at(const std::string& day, int seconds, const std::string& rest) {
    char clock[64];
    std::snprintf(clock, sizeof clock, "%02d:%02d:%02d.000", seconds / 3600, seconds / 60 % 60, seconds % 60);
    return day + " " + clock + "\t" + rest + "\n";
}

// LOAD lines every `step` seconds over [from, to), alike in pairs so that twins share their instant, and
// a JOIN every minute.
std::string span(const std::string& day, int from, int to, int step) {
    std::string out;
    for (int s = from; s < to; s += step) {
        out += at(day, s, "LOAD\t" + std::to_string(s / step % 2));
        if (s % 60 == 0) out += at(day, s, "JOIN\tKeys");
    }
    return out;
}

struct Log {
    const char* name;
    std::string text;
};

std::vector<Log> logs() {
    const int h = 3600;
    // Europe/Berlin, 25 October 2026: 02:00 to 03:00 local time is written twice, both read as the
    // earlier instants.
    const std::string autumn = "2026-10-25";
    // The clock stepped back by five minutes at 10:10.
    const std::string march = "2026-03-02";
    return {
        {"autumn hour", span(autumn, h + 50 * 60, 3 * h, 10) + span(autumn, 2 * h, 3 * h, 10) +
                            span(autumn, 3 * h, 3 * h + 600, 10)},
        {"clock stepped back 5 min",
         span(march, 10 * h, 10 * h + 600, 5) + span(march, 10 * h + 300, 10 * h + 1200, 5)},
        {"bytes and disorder", at(march, 100, "JOIN\tK\xFFys") + at(march, 100, "JOIN\tK\xFFys") +
                                   "not a line\n" + at(march, 90, "LEAVE\tKeys") + at(march, 120, "STOP") +
                                   at(march, 90, "LEAVE\tKeys") + at(march, 130, "STOP")},
    };
}

// The log cut into `parts` pieces at line ends.
std::vector<std::string> cut(const std::string& text, std::size_t parts) {
    std::vector<std::string> out;
    std::size_t from = 0;
    for (std::size_t i = 1; i <= parts && from < text.size(); ++i) {
        std::size_t to = i == parts ? text.size() : text.find('\n', text.size() * i / parts);
        to = to == std::string::npos ? text.size() : to + 1;
        if (to > from) out.push_back(text.substr(from, to - from));
        from = to;
    }
    return out;
}

struct Stores {
    TempDir dir;
    std::string log = (dir / "hubtrail.log").string();
    std::string cc = (dir / "ControlCore.log").string();
    const double now = 1.8e9;

    std::string path(const std::string& name) const { return (dir / name).string(); }

    // What `roomtrace-cli import` stores from the log as it stands.
    std::vector<std::string> imported() {
        const std::string store = path("imported.sqlite");
        std::remove(store.c_str());
        EventStore target(store);
        LogPieces pieces(openRegularFile(log));
        HubtrailLog::BulkImport::run(
            target, [&] { return pieces.next(); },
            [&](std::uint64_t offset) { return pieces.readAt(offset); }, LogTime());
        return storedRows(store);
    }

    // The application's importer's place in the log, as stored.
    static std::string place(const std::string& store) {
        return EventStore(store).meta(Ingest::kWatchKey).value_or("none");
    }
};
}  // namespace

// However the application meets the log (as it grows in a dozen appends, restarted now and then, read in
// small chunks or large), it stores the rows one import of the whole log stores: also when the clock went
// back and the same instants were written twice.
TEST(IngestChunks, ReadInAppendsStoresWhatImportStores) {
    for (const auto& log : logs()) {
        for (std::uint64_t chunk : {std::uint64_t(Ingest::kChunkBytes), std::uint64_t(300)}) {
            Stores s;
            const std::string store = s.path("app.sqlite");
            writeFile(s.log, "");
            auto events = std::make_shared<EventStore>(store);
            std::optional<Ingest> ingest;
            int part = 0;
            for (const auto& piece : cut(log.text, 12)) {
                appendFile(s.log, piece);
                if (part++ % 4 == 0) ingest.emplace(events, s.log, s.cc, chunk);  // a restart
                ingest->tick(s.now);
            }
            EXPECT_EQ(storedRows(store), s.imported()) << log.name << ", chunk " << chunk;
        }
    }
}

// A first read in chunks of any size stores what one read stores and ends at the same place, carry
// included.
TEST(IngestChunks, FirstReadInChunksEqualsOneRead) {
    for (const auto& log : logs()) {
        Stores s;
        writeFile(s.log, log.text);
        const std::string whole = s.path("whole.sqlite");
        Ingest(std::make_shared<EventStore>(whole), s.log, s.cc).tick(s.now);
        ASSERT_EQ(storedRows(whole), s.imported()) << log.name;
        for (std::uint64_t chunk : {1, 100, 4096}) {
            const std::string store = s.path("chunks" + std::to_string(chunk) + ".sqlite");
            Ingest(std::make_shared<EventStore>(store), s.log, s.cc, chunk).tick(s.now);
            EXPECT_EQ(storedRows(store), storedRows(whole)) << log.name << ", chunk " << chunk;
            EXPECT_EQ(Stores::place(store), Stores::place(whole)) << log.name << ", chunk " << chunk;
        }
    }
}

// A first read that stops part way (the application killed, the store refusing) keeps every chunk
// stored before it with the place after it; the next start goes on from there.
TEST(IngestChunks, FirstReadStoppedAfterAChunkResumes) {
    for (const auto& log : logs()) {
        Stores s;
        writeFile(s.log, log.text);
        const std::string whole = s.path("whole.sqlite");
        Ingest(std::make_shared<EventStore>(whole), s.log, s.cc).tick(s.now);
        const auto all = storedRows(whole);

        const std::string store = s.path("stopped.sqlite");
        auto events = std::make_shared<EventStore>(store);
        sqlite3* db = nullptr;
        sqlite3_open(store.c_str(), &db);
        const std::string stop =
            "CREATE TRIGGER stop BEFORE INSERT ON events WHEN (SELECT COUNT(*) FROM events) >= " +
            std::to_string(all.size() < 20 ? all.size() - 1 : all.size() / 2) +
            " BEGIN SELECT RAISE(ABORT, 'stopped'); END";
        ASSERT_EQ(sqlite3_exec(db, stop.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        EXPECT_THROW(Ingest(events, s.log, s.cc, 40).tick(s.now), EventStore::StoreError) << log.name;
        const auto kept = storedRows(store);
        EXPECT_GT(kept.size(), 0u) << log.name;
        EXPECT_LT(kept.size(), all.size()) << log.name;
        auto sortedKept = kept, sortedAll = all;
        std::sort(sortedKept.begin(), sortedKept.end());
        std::sort(sortedAll.begin(), sortedAll.end());
        EXPECT_TRUE(std::includes(sortedAll.begin(), sortedAll.end(), sortedKept.begin(), sortedKept.end()))
            << log.name;
        auto place = LogTail::fromJson(Stores::place(store));
        ASSERT_TRUE(place) << log.name;
        EXPECT_GT(place->offset, 0u) << log.name;
        EXPECT_LT(place->offset, log.text.size()) << log.name;
        sqlite3_exec(db, "DROP TRIGGER stop", nullptr, nullptr, nullptr);
        sqlite3_close(db);

        Ingest(events, s.log, s.cc, 40).tick(s.now);
        EXPECT_EQ(storedRows(store), all) << log.name;
        EXPECT_EQ(Stores::place(store), Stores::place(whole)) << log.name;
    }
}

// The tool's import stores the log as it stands before the application has read past the clock going
// back; the application then reads on in appends: it stores none of those lines again, under other
// numbers. (The application numbers a line far back by the log's lines before it, not by the rows the
// store holds, which include the import's rows of the very same lines.)
TEST(IngestChunks, ImportFirstThenTheApplicationStoresNothingTwice) {
    auto all = logs();
    // Long lines, one a second, the clock back by a quarter of an hour: the application's reads are large
    // enough to be made into rows on a thread of their own, which also reads the log again from its start.
    std::string longLines;
    for (int pass = 0; pass < 2; ++pass)
        for (int second = 2 * 3600 + 45 * 60; second < 3 * 3600; ++second)
            longLines += at("2026-10-25", second,
                            "LOAD\t" + std::to_string(second % 2) + "\t" + std::string(100, 'x'));
    all.push_back({"clock back a quarter of an hour, long lines", longLines});
    for (const auto& log : all) {
        const auto pieces = cut(log.text, 8);
        for (std::size_t importedPieces : {std::size_t(1), pieces.size() / 2, pieces.size()}) {
            Stores s;
            const std::string store = s.path("app.sqlite");
            writeFile(s.log, "");
            auto events = std::make_shared<EventStore>(store);
            Ingest ingest(events, s.log, s.cc);
            for (std::size_t i = 0; i < pieces.size(); ++i) {
                appendFile(s.log, pieces[i]);
                if (i + 1 == importedPieces) {
                    LogPieces file(openRegularFile(s.log));
                    HubtrailLog::BulkImport::run(
                        *events, [&] { return file.next(); },
                        [&](std::uint64_t offset) { return file.readAt(offset); }, LogTime());
                }
                // The application reads only now and then, and starts again once.
                if (i % 3 == 2) ingest.tick(s.now);
                if (i == 4) {
                    Ingest restarted(events, s.log, s.cc);
                    restarted.tick(s.now);
                }
            }
            ingest.tick(s.now);
            auto got = storedRows(store), expected = s.imported();
            std::sort(got.begin(), got.end());
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(got, expected) << log.name << ", imported after " << importedPieces << " pieces";
        }
    }
}

// Every reader tells apart events that only a key of joined texts would confuse, and numbers the true
// repeats among them alike: the whole-log import, the application's reading on from its counts, and the
// application's reading of a line far back (by the log's lines before it).
TEST(IngestChunks, EveryReaderTellsApartEventsThatJoinToTheSameText) {
    const std::string day = "2026-03-02";
    const std::vector<std::pair<std::string, std::string>> pairs = {
        {"STOP", "STOP\t"},      // no field, one empty field
        {"A|B\tx", "A\tB|x"},    // the kind's "|" against a field's
        {"A|\tx", "A\t|x"},      // both join to A||x
        {"K\t\t", "K\t"},        // two empty fields, one
        {"K\tx\\", "K\tx\\\\"},  // backslashes
    };
    for (const auto& [one, other] : pairs) {
        SCOPED_TRACE(one + " / " + other);
        // At 10:00: one, other, one. Then 10:01. Then at 10:00 again (the clock went back): other, one.
        const std::string first = at(day, 36000, one) + at(day, 36000, other) + at(day, 36000, one);
        const std::string later = at(day, 36060, "LOAD\t1");
        const std::string back = at(day, 36000, other) + at(day, 36000, one);
        Stores s;
        writeFile(s.log, first + later + back);
        const auto expected = s.imported();
        // Each of the two has its own numbers: one 0, 1, 2 and other 0, 1.
        std::vector<std::int64_t> seqs;
        for (const auto& row : expected)
            if (row.find("LOAD") == std::string::npos)
                seqs.push_back(std::stoll(row.substr(row.rfind("| ", row.size() - 4) + 2)));
        std::sort(seqs.begin(), seqs.end());
        EXPECT_EQ(seqs, (std::vector<std::int64_t>{0, 0, 1, 1, 2}));

        auto sorted = [](std::vector<std::string> rows) {
            std::sort(rows.begin(), rows.end());
            return rows;
        };
        const auto expectedSorted = sorted(expected);
        {
            // On from its counts: the first line alone, then the rest within ten seconds of it, then later.
            const std::string store = s.path("in-order.sqlite");
            auto events = std::make_shared<EventStore>(store);
            writeFile(s.log, at(day, 36000, one));
            Ingest ingest(events, s.log, s.cc);
            ingest.tick(s.now);
            appendFile(s.log, at(day, 36000, other) + at(day, 36000, one));
            Ingest(events, s.log, s.cc).tick(s.now);  // started again: on from the stored counts
            appendFile(s.log, later + back);
            ingest.tick(s.now);
            EXPECT_EQ(sorted(storedRows(store)), expectedSorted) << "on from the counts";
        }
        for (bool restart : {false, true}) {
            // The lines far back read after the newest, by a running reader or one started again.
            const std::string store = s.path(restart ? "far-restart.sqlite" : "far.sqlite");
            auto events = std::make_shared<EventStore>(store);
            writeFile(s.log, first + later);
            Ingest ingest(events, s.log, s.cc);
            ingest.tick(s.now);
            appendFile(s.log, back);
            if (restart)
                Ingest(events, s.log, s.cc).tick(s.now);
            else
                ingest.tick(s.now);
            EXPECT_EQ(sorted(storedRows(store)), expectedSorted) << "far back, restart " << restart;
        }
    }
}

// The clock went back ten minutes, and the application is started again inside those minutes, more than
// once: each restarted reader numbers the lines of the overlap by the lines before them, reading again
// only from the place its tail kept before the step, not the log from its start; the rows are the whole
// log's. A tail saved before places were kept (or whose places went) still reads the log from its start,
// with the same rows.
TEST(IngestChunks, ARestartInsideAClockStepReadsOnlyTheStepAgain) {
    const std::string day = "2026-03-02";
    const int h = 3600;
    // Four hours of a line a second and a twin pair every five; then the clock back from 12:00 to 11:50.
    auto lines = [&](int from, int to) {
        std::string out;
        for (int s = from; s < to; ++s) {
            out += at(day, s, "LOAD\t" + std::to_string(s % 2));
            if (s % 5 == 0) out += at(day, s, "JOIN\tKeys") + at(day, s, "JOIN\tKeys");
        }
        return out;
    };
    const std::string before = lines(8 * h, 12 * h);
    const std::vector<std::string> after = {lines(11 * h + 50 * 60, 11 * h + 54 * 60),
                                            lines(11 * h + 54 * 60, 11 * h + 58 * 60),
                                            lines(11 * h + 58 * 60, 12 * h + 5 * 60)};
    const std::string whole = before + after[0] + after[1] + after[2];
    const LogTime utc = LogTime::named("UTC");
    // Where the lines of 11:50 were first written: a restart reads nothing again a stretch before it.
    const std::uint64_t stepLines = before.find(at(day, 11 * h + 50 * 60, "LOAD\t0"));
    ASSERT_GT(stepLines, 8u * (64 << 10));

    TempDir dir;
    const std::string expectedPath = (dir / "import.sqlite").string();
    {
        EventStore imported(expectedPath);
        HubtrailLog::BulkImport::run(imported, whole, utc);
    }
    for (bool keptPlaces : {true, false}) {
        const std::string path = (dir / (keptPlaces ? "kept.sqlite" : "older.sqlite")).string();
        {
            EventStore store(path);
            test::GrowingLog log(store, utc);
            log.append(before);
            EXPECT_FALSE(log.tail().places.empty());
            for (const auto& part : after) {
                if (!keptPlaces) log.tail().places.clear();
                log.takeLowestReread();
                log.append(part);  // started again inside the step
                const auto lowest = log.takeLowestReread();
                ASSERT_TRUE(lowest) << keptPlaces;
                if (keptPlaces)
                    EXPECT_GE(*lowest + (64 << 10), stepLines);
                else
                    EXPECT_EQ(*lowest, 0u);
            }
        }
        EXPECT_EQ(storedRows(path), storedRows(expectedPath)) << "places kept " << keptPlaces;
    }
}
