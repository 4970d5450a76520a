#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>

#include "BulkImport.hpp"
#include "EventStore.hpp"
#include "GrowingLog.hpp"
#include "Importers.hpp"
#include "StoreRows.hpp"
#include "Support/TestEnv.hpp"
#include "Text.hpp"

using namespace roomtrace;
using HubtrailLog::BulkImport;

namespace {
const LogTime kBerlin = LogTime::named("Europe/Berlin");

using roomtrace::test::storedRows;

std::string line(const std::string& time, const std::string& rest) { return time + "\t" + rest + "\n"; }

// The text from `at` up to and including its next line feed: a log read again in the smallest pieces.
std::string_view oneLine(std::string_view text, std::uint64_t at) {
    if (at >= text.size()) return {};
    auto lf = text.find('\n', at);
    return text.substr(at, lf == std::string_view::npos ? std::string_view::npos : lf + 1 - at);
}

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
        const auto expected = storedRows(reference);

        auto whole = (dir / "whole.sqlite").string();
        EventStore wholeStore(whole);
        auto result = BulkImport::run(wholeStore, c.text, kBerlin);
        EXPECT_EQ(result.read, events.size()) << c.name;
        EXPECT_EQ(result.added, events.size()) << c.name;
        EXPECT_EQ(storedRows(whole), expected) << c.name;
        EXPECT_EQ(BulkImport::count(c.text, kBerlin), events.size()) << c.name;

        // One line feed-ended piece after another; places passed are read again a line at a time.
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
            [&](std::uint64_t at) { return oneLine(c.text, at); }, kBerlin);
        EXPECT_EQ(result.read, events.size()) << c.name;
        EXPECT_EQ(storedRows(piecewise), expected) << c.name;
        // Importing again adds nothing.
        EXPECT_EQ(BulkImport::run(wholeStore, c.text, kBerlin).added, 0u) << c.name;
    }
}

// Read in appends, by a running reader or one started again each time, the rows and the carry left behind
// are those of numbering each read's events on from the carry.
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
    for (bool restart : {false, true}) {
        TempDir dir;
        auto reference = (dir / "reference.sqlite").string(), bulk = (dir / "bulk.sqlite").string();
        EventStore referenceStore(reference), bulkStore(bulk);
        RepeatCarry referenceCarry;
        test::GrowingLog log(bulkStore, kBerlin);
        for (const auto& text : reads) {
            referenceStore.insert(
                Event::numberRepeats(HubtrailLog::parse(text, kBerlin, false), referenceCarry));
            log.append(text, restart);
            EXPECT_EQ(storedRows(bulk), storedRows(reference)) << text << ", restart " << restart;
            EXPECT_EQ(log.tail().carry, referenceCarry) << text << ", restart " << restart;
        }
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
                    [&](std::uint64_t at) { return oneLine(text, at); }, kBerlin);
            } else {
                BulkImport::run(store, text, kBerlin);
            }
            ADD_FAILURE() << "no error";
        } catch (const EventStore::StoreError& e) {
            EXPECT_STREQ(e.what(), "store error: refused");
        }
        EXPECT_EQ(store.count(), 1);
    }
}

namespace {
// "2025-03-14 21:mm:ss.SSS" for a number of milliseconds after 21:00.
std::string at21(int ms) {
    char text[40];
    std::snprintf(text, sizeof text, "2025-03-14 21:%02d:%02d.%03d", ms / 60000 % 60, ms / 1000 % 60,
                  ms % 1000);
    return text;
}

// A log whose lines go back in time, and the same lines in time order.
struct Disorder {
    const char* name;
    std::string text;
};

std::vector<Disorder> disorders() {
    std::vector<Disorder> out;
    // Lines 0.4 s apart with bursts of identical lines; one pair of neighbours in a hundred swapped.
    {
        std::vector<std::string> lines;
        for (int i = 0; i < 3000; ++i) {
            std::string l = line(at21(i / 3 * 400), i % 3 == 2 ? "LOAD\t1" : "JOIN\tKeys\t0x1");
            lines.push_back(l);
        }
        for (std::size_t i = 7; i + 1 < lines.size(); i += 100) std::swap(lines[i], lines[i + 1]);
        std::string text;
        for (const auto& l : lines) text += l;
        out.push_back({"swapped neighbours", text});
    }
    // A local clock that goes back at the autumn change: 02:00 to 02:59 written twice, with a load line
    // every minute that is identical in both hours.
    {
        std::string text;
        auto minutes = [&](int hour, int from, int to) {
            for (int m = from; m <= to; ++m) {
                char stamp[40];
                std::snprintf(stamp, sizeof stamp, "2025-10-26 %02d:%02d:00.000", hour, m);
                text += line(stamp, "LOAD\t1");
                text += line(stamp, m % 2 ? "LOAD\t1" : "JOIN\tKeys");
                std::snprintf(stamp, sizeof stamp, "2025-10-26 %02d:%02d:30.250", hour, m);
                text += line(stamp, "WAKE");
            }
        };
        minutes(1, 30, 59);
        minutes(2, 0, 59);
        minutes(2, 0, 59);
        minutes(3, 0, 30);
        out.push_back({"autumn hour twice", text});
    }
    // Two writers, each in its own time order, the second up to two seconds behind, lines interleaved.
    {
        std::string text;
        for (int i = 0; i < 2000; ++i) {
            text += line(at21(i * 250), "LOAD\t" + std::to_string(i % 2));
            if (i % 3 == 0) text += line(at21(i * 250 - 2000 + (i % 7) * 100), "MIDI_ADD\tsource\tKeys");
        }
        out.push_back({"interleaved writers", text});
    }
    // Identical lines in one millisecond, far apart in the file, with other times between them.
    {
        std::string text;
        for (int i = 0; i < 400; ++i) {
            text += line(at21(5000 + i * 10), "JOIN\tPads");
            text += line(at21(5000), "LEAVE\tPads\t0x2");
            if (i % 50 == 0) text += line(at21(5000 + i * 10), "JOIN\tPads");
            if (i % 70 == 0) text += line(at21(4999), "LEAVE\tPads\t0x2");
        }
        out.push_back({"identical lines in one millisecond", text});
    }
    return out;
}

// The lines of a text in time order, equal times in file order.
std::string sortedByTime(const std::string& text) {
    std::vector<std::pair<double, std::string>> lines;
    for (auto piece : splitLines(text)) {
        auto event = HubtrailLog::parseLine(piece, kBerlin);
        lines.emplace_back(event ? event->time : 0, std::string(piece) + "\n");
    }
    std::stable_sort(lines.begin(), lines.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string out;
    for (const auto& l : lines) out += l.second;
    return out;
}
}  // namespace

// A log that goes back in time stores exactly the rows of the same lines in time order, read once in file
// order, whole or piece by piece; and the application's importer, which numbers on from a carry, agrees.
TEST(BulkImport, LinesOutOfTimeOrderStoreTheRowsOfTheSortedLog) {
    for (const auto& c : disorders()) {
        TempDir dir;
        const std::string ordered = sortedByTime(c.text);
        ASSERT_NE(ordered, c.text) << c.name;
        auto sortedPath = (dir / "sorted.sqlite").string();
        EventStore(sortedPath).insert(HubtrailLog::parse(ordered, kBerlin, true));
        const auto expected = storedRows(sortedPath);

        auto wholePath = (dir / "whole.sqlite").string();
        EventStore whole(wholePath);
        EXPECT_EQ(BulkImport::run(whole, c.text, kBerlin).added, expected.size()) << c.name;
        EXPECT_EQ(storedRows(wholePath), expected) << c.name;

        // Pieces of about a kilobyte, so that lines are read again across pieces.
        std::vector<std::string_view> pieces;
        std::string_view text = c.text;
        for (std::size_t start = 0; start < text.size();) {
            auto lf = text.find('\n', std::min(text.size() - 1, start + 1000));
            auto end = lf == std::string_view::npos ? text.size() : lf + 1;
            pieces.push_back(text.substr(start, end - start));
            start = end;
        }
        std::size_t next = 0;
        auto piecesPath = (dir / "pieces.sqlite").string();
        EventStore piecewise(piecesPath);
        BulkImport::run(
            piecewise,
            [&]() -> std::optional<std::string_view> {
                if (next == pieces.size()) return std::nullopt;
                return pieces[next++];
            },
            [&](std::uint64_t at) { return oneLine(c.text, at); }, kBerlin);
        EXPECT_EQ(storedRows(piecesPath), expected) << c.name;

        // Read in two appends, as the application reads a growing log, by one reader or by one started
        // again between them: the rows are the whole log's also where the clock went back further than the
        // carry remembers (those lines are numbered by the lines before them in the log), and the carry is
        // the one numbering the parts' events gives.
        const std::size_t half = c.text.find('\n', c.text.size() / 2) + 1;
        RepeatCarry referenceCarry;
        for (auto part : {text.substr(0, half), text.substr(half)})
            Event::numberRepeats(HubtrailLog::parse(part, kBerlin, false), referenceCarry);
        for (bool restart : {false, true}) {
            auto appendsPath = (dir / (restart ? "restart.sqlite" : "appends.sqlite")).string();
            EventStore appended(appendsPath);
            test::GrowingLog log(appended, kBerlin);
            log.append(c.text.substr(0, half), restart);
            log.append(c.text.substr(half), restart);
            EXPECT_EQ(storedRows(appendsPath), expected) << c.name << ", restart " << restart;
            EXPECT_EQ(log.tail().carry, referenceCarry) << c.name << ", restart " << restart;
        }
    }
}
