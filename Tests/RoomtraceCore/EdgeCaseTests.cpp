// Every limit the core's log tail, bulk import and incident reports state exactly, tested at the limit and
// one step either side: a comparison that turns from strict to inclusive, or a constant that moves by one,
// fails here.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "BulkImport.hpp"
#include "Event.hpp"
#include "EventStore.hpp"
#include "GrowingLog.hpp"
#include "Importers.hpp"
#include "IncidentReport.hpp"
#include "LogTail.hpp"
#include "StoreRows.hpp"
#include "Support/Events.hpp"
#include "Support/TestEnv.hpp"

using namespace roomtrace;
using roomtrace::test::appendFile;
using roomtrace::test::event;
using roomtrace::test::writeFile;

namespace {
namespace edge {

const LogTime& utc() { return test::utcZone(); }

constexpr double kT0 = 1'700'000'000.0;

std::string logLine(const std::string& time, const std::string& rest) { return time + "\t" + rest + "\n"; }

}  // namespace edge
}  // namespace

// The signature holds at most the last three complete lines, old ones filling up to three.
TEST(LogTailEdges, SignatureHoldsTheLastThreeLines) {
    struct Case {
        std::vector<std::string> reads;  // what the file gains before each read
        std::string signature;
    };
    const Case cases[] = {
        {{"a\nb\n"}, "a\nb\n"},
        {{"a\nb\nc\n"}, "a\nb\nc\n"},
        {{"a\nb\nc\nd\n"}, "b\nc\nd\n"},
        {{"a\nb\n", "c\n"}, "a\nb\nc\n"},
        {{"a\nb\n", "c\nd\n"}, "b\nc\nd\n"},
        {{"a\nb\nc\n", "d\n"}, "b\nc\nd\n"},
        {{"a\n", "b\n"}, "a\nb\n"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        auto path = (dir / "log").string();
        writeFile(path, "");
        LogTail tail;
        std::uint64_t size = 0;
        for (const auto& more : c.reads) {
            appendFile(path, more);
            size += more.size();
            auto read = tail.read(path);
            ASSERT_TRUE(read);
            EXPECT_EQ(read->text, more);
        }
        EXPECT_EQ(tail.signature, c.signature) << c.signature;
        EXPECT_EQ(tail.offset, size);
    }
}

// The remembered place counts as found when it lies within the file (its end included) and the
// signature fits before it.
TEST(LogTailEdges, PlaceAtTheFileEnd) {
    struct Case {
        std::string file;
        std::uint64_t offset;
        std::string signature;
        LogTail::Resume how;
        std::string text;
    };
    const Case cases[] = {
        {"a\nb\n", 4, "a\nb\n", LogTail::Resume::appended, ""},
        {"a\nb\nc\n", 4, "a\nb\n", LogTail::Resume::appended, "c\n"},
        {"a\nb\n", 5, "a\nb\n", LogTail::Resume::afterTrim, ""},
        {"x\na\nb\n", 4, "a\nb\n", LogTail::Resume::afterTrim, ""},
        {"a\nb\n", 3, "a\nb\n", LogTail::Resume::afterTrim, ""},
    };
    for (const auto& c : cases) {
        TempDir dir;
        auto path = (dir / "log").string();
        writeFile(path, c.file);
        LogTail tail;
        tail.offset = c.offset;
        tail.signature = c.signature;
        auto read = tail.read(path);
        ASSERT_TRUE(read);
        EXPECT_EQ(read->how, c.how) << c.file << " at " << c.offset;
        EXPECT_EQ(read->text, c.text) << c.file << " at " << c.offset;
    }
}

// The lost place is searched for in the last 256 KiB of the file and nowhere before them.
TEST(LogTailEdges, SearchWindowIsTheLast256KiB) {
    constexpr std::size_t window = 262144;
    struct Case {
        std::ptrdiff_t markFromWindowStart;  // where the remembered line begins, against the window's start
        LogTail::Resume how;
    };
    const Case cases[] = {
        {-1, LogTail::Resume::fromStart},
        {0, LogTail::Resume::afterTrim},
        {1, LogTail::Resume::afterTrim},
    };
    const std::string mark = "MARK\n";
    const std::string after = "after\n";
    for (const auto& c : cases) {
        // filler (lines of 'x') + mark + padding lines; the mark begins at size - window + offset.
        const std::size_t size = window + 4096;
        const std::size_t markAt =
            static_cast<std::size_t>(static_cast<std::ptrdiff_t>(size - window) + c.markFromWindowStart);
        std::string file(markAt - 1, 'x');
        file += '\n';
        file += mark;
        std::string rest(size - file.size() - after.size() - 1, 'y');
        file += rest + "\n" + after;
        ASSERT_EQ(file.size(), size);
        TempDir dir;
        auto path = (dir / "log").string();
        writeFile(path, file);
        LogTail tail;
        tail.offset = size + 1;  // past the end: the place must be searched for
        tail.signature = mark;
        tail.carry = {{"1.0|hubtrail|K|", 1}};
        auto read = tail.read(path);
        ASSERT_TRUE(read);
        EXPECT_EQ(read->how, c.how) << c.markFromWindowStart;
        if (c.how == LogTail::Resume::afterTrim) {
            EXPECT_EQ(read->start, markAt + mark.size()) << c.markFromWindowStart;
            EXPECT_FALSE(tail.carry.empty());
        } else {
            EXPECT_EQ(read->start, 0u);
            EXPECT_TRUE(tail.carry.empty());
        }
    }
}

// A bounded read returns at most `limit` bytes of whole lines, and always at least one whole line.
TEST(LogTailEdges, BoundedReadsEndAtALineWithinTheLimit) {
    struct Case {
        std::uint64_t limit;
        std::string text;
        bool more;
    };
    const std::string file = "aaaa\nbbbb\ncccc\n";
    const Case cases[] = {
        {4, "aaaa\n", true},
        {5, "aaaa\n", true},
        {9, "aaaa\n", true},
        {10, "aaaa\nbbbb\n", true},
        {14, "aaaa\nbbbb\n", true},
        {15, "aaaa\nbbbb\ncccc\n", false},
        {16, "aaaa\nbbbb\ncccc\n", false},
    };
    for (const auto& c : cases) {
        TempDir dir;
        auto path = (dir / "log").string();
        writeFile(path, file);
        LogTail tail;
        auto read = tail.readBytes(path, c.limit);
        ASSERT_TRUE(read);
        EXPECT_EQ(read->text, c.text) << c.limit;
        EXPECT_EQ(read->more, c.more) << c.limit;
        EXPECT_EQ(tail.offset, c.text.size()) << c.limit;
    }
}

// Reading a log in appends, across a restart, leaves the carry as numbering the list would: it keeps the
// keys of the newest ten seconds, the edge included. A line older than that is numbered by the lines
// before it in the log, so it is stored as the repeat it is, as importing the whole log stores it.
TEST(BulkImportEdges, AppendsNumberLikeTheWholeList) {
    struct Case {
        const char* name;
        std::string first;
        std::string second;
    };
    const Case cases[] = {
        {"twin exactly ten seconds back",
         edge::logLine("2025-03-14 21:00:00.000", "A") + edge::logLine("2025-03-14 21:00:10.000", "B"),
         edge::logLine("2025-03-14 21:00:10.000", "C") + edge::logLine("2025-03-14 21:00:00.000", "A")},
        {"twin a millisecond further back",
         edge::logLine("2025-03-14 21:00:00.000", "A") + edge::logLine("2025-03-14 21:00:10.001", "B"),
         edge::logLine("2025-03-14 21:00:10.001", "C") + edge::logLine("2025-03-14 21:00:00.000", "A")},
        {"twin at the newest time", edge::logLine("2025-03-14 21:00:10.000", "B"),
         edge::logLine("2025-03-14 21:00:10.000", "B")},
        {"second read ten seconds on", edge::logLine("2025-03-14 21:00:00.000", "A"),
         edge::logLine("2025-03-14 21:00:10.000", "B") + edge::logLine("2025-03-14 21:00:00.000", "A")},
        {"second read just over ten seconds on", edge::logLine("2025-03-14 21:00:00.000", "A"),
         edge::logLine("2025-03-14 21:00:10.001", "B") + edge::logLine("2025-03-14 21:00:00.000", "A")},
    };
    for (const auto& c : cases) {
        TempDir dir;
        auto reference = (dir / "reference.sqlite").string();
        EventStore(reference).insert(HubtrailLog::parse(c.first + c.second, edge::utc(), true));
        RepeatCarry expectedCarry;
        for (const auto& text : {c.first, c.second})
            Event::numberRepeats(HubtrailLog::parse(text, edge::utc(), false), expectedCarry);
        auto appended = (dir / "appended.sqlite").string();
        RepeatCarry carry;
        {
            EventStore store(appended);
            test::GrowingLog log(store, edge::utc());
            log.append(c.first);
            log.append(c.second);
            carry = log.tail().carry;
        }
        EXPECT_EQ(carry, expectedCarry) << c.name;
        EXPECT_EQ(test::storedRows(appended), test::storedRows(reference)) << c.name;
    }
}

// The report holds the ten minutes up to the click, both ends included.
TEST(IncidentReportEdges, TenMinutesUpToTheClick) {
    struct Case {
        double beforeClick;
        bool listed;
    };
    const Case cases[] = {
        {600.001, false}, {600.0, true}, {599.999, true}, {0.0, true}, {-0.001, false},
    };
    const double now = edge::kT0;
    for (const auto& c : cases) {
        auto text = IncidentReport::text(
            now, "other", Quaylamp{},
            {event({.time = now - c.beforeClick, .kind = "EDGE_KIND", .fields = {"x"}})});
        EXPECT_EQ(text.find("EDGE_KIND") != std::string::npos, c.listed) << c.beforeClick;
    }
}

// A name already taken gets the suffixes 2 to 99; when all of them are taken the save fails.
TEST(IncidentReportEdges, NinetyNineNamesPerKindAndSecond) {
    struct Case {
        int taken;  // reports of this kind saved in this second already
        std::optional<std::string> suffix;
    };
    const Case cases[] = {{0, ""}, {1, "2"}, {98, "99"}, {99, std::nullopt}};
    for (const auto& c : cases) {
        TempDir dir("UTC");
        const double now = edge::kT0;
        for (int i = 0; i < c.taken; ++i)
            ASSERT_TRUE(IncidentReport::save(dir.path(), now, "cs12", "x\n").ok());
        const std::string base = "2023-11-14_221320_cs12";
        if (c.suffix) {
            auto saved = IncidentReport::save(dir.path(), now, "cs12", "x\n");
            ASSERT_TRUE(saved.ok()) << c.taken;
            EXPECT_EQ(saved.value(), base + *c.suffix + ".txt") << c.taken;
        } else {
            EXPECT_FALSE(IncidentReport::save(dir.path(), now, "cs12", "x\n").ok()) << c.taken;
        }
    }
}
