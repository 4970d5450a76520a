// Every limit the core states exactly, tested at the limit and one step either side: a comparison that
// turns from strict to inclusive, or a constant that moves by one, fails here.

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
#include "Replay.hpp"
#include "StoreRows.hpp"
#include "Support/Events.hpp"
#include "Support/TestEnv.hpp"

using namespace roomtrace;
using roomtrace::test::appendFile;
using roomtrace::test::event;
using roomtrace::test::writeFile;

namespace {
namespace edge {

const LogTime& utc() {
    static const LogTime zone = LogTime::named("UTC");
    return zone;
}

constexpr double kT0 = 1'700'000'000.0;

// The number at [from, from + length) of a time text, read independently of the reader under test.
int numberAt(const std::string& text, std::size_t from, std::size_t length) {
    return std::stoi(text.substr(from, length));
}

// The time a text of the form yyyy-MM-dd HH:mm:ss stands for, its fields read as plain numbers.
double wallClock(const std::string& text) {
    return utc().fromLocal(numberAt(text, 0, 4), numberAt(text, 5, 2), numberAt(text, 8, 2),
                           numberAt(text, 11, 2), numberAt(text, 14, 2), numberAt(text, 17, 2));
}

std::string logLine(const std::string& time, const std::string& rest) { return time + "\t" + rest + "\n"; }

}  // namespace edge
}  // namespace

TEST(EventEdges, RoundingToTheMillisecond) {
    struct Case {
        double in;
        double out;
    };
    const Case cases[] = {
        {0.0005, 0.001},
        {-0.0005, -0.001},
        {0.00049, 0.0},
        {1'700'000'000.1234, 1'700'000'000.123},
        {1'700'000'000.0005, 1'700'000'000.001},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Event::ms(c.in), c.out) << c.in;
        EXPECT_EQ(event({.time = c.in, .kind = "K"}).time, c.out) << c.in;
    }
}

// A carry key stays while its time is at most ten seconds behind the newest event numbered; a key that
// stays counts on, a pruned one starts again at 0.
TEST(EventEdges, CarryKeepsKeysExactlyTenSecondsBehind) {
    struct Case {
        double newest;  // seconds after the remembered event
        bool stays;
    };
    const Case cases[] = {{9.999, true}, {10.0, true}, {10.001, false}, {11.0, false}};
    for (const auto& c : cases) {
        RepeatCarry carry;
        const Event repeated = event({.time = edge::kT0, .kind = "JOIN", .fields = {"Keys"}});
        Event::numberRepeats({repeated}, carry);
        Event::numberRepeats({event({.time = edge::kT0 + c.newest, .kind = "LOAD"})}, carry);
        EXPECT_EQ(carry.count(Event::repeatKey(repeated)), c.stays ? 1u : 0u) << c.newest;
        auto again = Event::numberRepeats({repeated}, carry);
        EXPECT_EQ(again[0].seq, c.stays ? 1 : 0) << c.newest;
    }
}

// A key whose time part is not a number counts as time 0: it goes once the newest event is later than
// ten seconds after 1970, and an empty batch prunes nothing.
TEST(EventEdges, UnreadableCarryKeyCountsAsTimeZero) {
    struct Case {
        std::vector<Event> batch;
        bool stays;
    };
    const Case cases[] = {
        {{event({.time = 10.0, .kind = "K"})}, true},
        {{event({.time = 10.001, .kind = "K"})}, false},
        {{}, true},
    };
    for (const auto& c : cases) {
        RepeatCarry carry{{"not a time|hubtrail|K|", 4}};
        Event::numberRepeats(c.batch, carry);
        EXPECT_EQ(carry.count("not a time|hubtrail|K|"), c.stays ? 1u : 0u)
            << (c.batch.empty() ? -1.0 : c.batch[0].time);
    }
}

// Each digit of the date and time reads as a digit, from '0' to '9' and nothing either side of them.
TEST(LogTimeEdges, EveryDigitPlaceTakesZeroToNine) {
    struct Case {
        char byte;
        bool reads;
    };
    const Case cases[] = {{'0', true}, {'9', true}, {'/', false}, {':', false}};
    const std::string base = "2025-03-14 21:07:05";
    for (std::size_t place : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18}) {
        for (const auto& c : cases) {
            std::string text = base;
            text[place] = c.byte;
            auto read = edge::utc().parse(text);
            ASSERT_EQ(read.has_value(), c.reads) << text;
            if (c.reads) {
                EXPECT_EQ(*read, edge::wallClock(text)) << text;
            }
        }
    }
}

TEST(LogTimeEdges, SeparatorsAndLengths) {
    struct Case {
        std::string text;
        std::optional<double> afterBase;  // seconds after 2025-03-14 21:07:05, or no time
    };
    const Case cases[] = {
        {"2025-03-14 21:07:05", 0.0},          {"2025-03-14 21:07:0", std::nullopt},
        {"2025/03-14 21:07:05", std::nullopt}, {"2025-03/14 21:07:05", std::nullopt},
        {"2025-03-14T21:07:05", std::nullopt}, {"2025-03-14 21.07:05", std::nullopt},
        {"2025-03-14 21:07-05", std::nullopt}, {"2025-03-14 21:07:05.", 0.0},
        {"2025-03-14 21:07:05.2", 0.2},        {"2025-03-14 21:07:05.9", 0.9},
        {"2025-03-14 21:07:05.09", 0.09},      {"2025-03-14 21:07:05.0", 0.0},
        {"2025-03-14 21:07:05.25:9", 0.25},    {"2025-03-14 21:07:05.25/9", 0.25},
        {"2025-03-14 21:07:05,250", 0.0},      {"2025-03-14 21:07:05x.5", 0.0},
    };
    const double base = edge::wallClock("2025-03-14 21:07:05");
    for (const auto& c : cases) {
        auto read = edge::utc().parse(c.text);
        ASSERT_EQ(read.has_value(), c.afterBase.has_value()) << c.text;
        if (read) {
            EXPECT_NEAR(*read - base, *c.afterBase, 1e-6) << c.text;
        }
    }
}

// Milliseconds are rounded and held below 1000: a time a hair before the next second stays in its own.
TEST(LogTimeEdges, MillisecondsStayBelowOneThousand) {
    struct Case {
        double time;
        const char* text;
    };
    const Case cases[] = {
        {0.0, "1970-01-01 00:00:00.000"},     {0.25, "1970-01-01 00:00:00.250"},
        {0.9994, "1970-01-01 00:00:00.999"},  {0.9996, "1970-01-01 00:00:00.999"},
        {59.9996, "1970-01-01 00:00:59.999"}, {0.0015, "1970-01-01 00:00:00.002"},
    };
    for (const auto& c : cases) EXPECT_EQ(edge::utc().format(c.time), c.text) << c.time;
}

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

// ControlCore's "[HH:MM:SS] " stamp: digits '0' to '9' in its six places, its brackets, colons and blank.
TEST(ControlCoreLogEdges, StampBytes) {
    struct Case {
        char byte;
        bool reads;
    };
    const Case digits[] = {{'0', true}, {'9', true}, {'/', false}, {':', false}};
    const std::string base = "[11:11:11] Attached client";
    const double now = edge::wallClock("2025-03-14 23:59:00");
    for (std::size_t place : {1, 2, 4, 5, 7, 8}) {
        for (const auto& c : digits) {
            std::string line = base;
            line[place] = c.byte;
            auto events = ControlCoreLog::parse(line, now, 48, edge::utc(), false);
            EXPECT_EQ(events.size(), c.reads ? 1u : 0u) << line;
        }
    }
    struct Frame {
        std::string line;
        bool reads;
    };
    const Frame frames[] = {
        {"[11:11:11] ", true},   {"[11:11:11]", false},   {"(11:11:11] x", false}, {"[11-11:11] x", false},
        {"[11:11-11] x", false}, {"[11:11:11) x", false}, {"[11:11:11]x", false},
    };
    for (const auto& f : frames) {
        auto events = ControlCoreLog::parse(f.line, now, 48, edge::utc(), false);
        EXPECT_EQ(events.size(), f.reads ? 1u : 0u) << f.line;
    }
}

// A stamp up to a minute after the moment of reading is today; later than that it is yesterday's. Read
// backwards, a line more than an hour after the one that follows it lies before midnight.
TEST(ControlCoreLogEdges, DayOfAStamp) {
    struct Case {
        std::string text;
        std::vector<std::string> days;  // the date of each event, in order
    };
    const double now = edge::wallClock("2025-03-14 12:00:00");
    const Case cases[] = {
        {"[12:01:00] a\n", {"2025-03-14"}},
        {"[12:01:01] a\n", {"2025-03-13"}},
        {"[11:00:00] a\n[10:00:00] b\n", {"2025-03-14", "2025-03-14"}},
        {"[11:00:00] a\n[09:59:59] b\n", {"2025-03-13", "2025-03-14"}},
        {"[11:00:01] a\n[10:00:00] b\n", {"2025-03-13", "2025-03-14"}},
    };
    for (const auto& c : cases) {
        auto events = ControlCoreLog::parse(c.text, now, 48, edge::utc(), false);
        ASSERT_EQ(events.size(), c.days.size()) << c.text;
        for (std::size_t i = 0; i < events.size(); ++i)
            EXPECT_EQ(edge::utc().format(events[i].time).substr(0, 10), c.days[i]) << c.text << i;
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

// A past moment sees the events at or before it, back to one day before it.
TEST(ReplayEdges, EventsAtTheMomentAndOneDayBack) {
    const double at = edge::kT0;
    auto logic = [](double time, const char* kind) {
        return event({.time = time, .kind = kind, .fields = {"Logic Pro"}});
    };
    auto cs12 = [](double time, const char* kind) {
        return event({.time = time, .kind = kind, .fields = {"Panorama CS12"}});
    };
    struct Case {
        const char* name;
        std::vector<Event> events;
        std::optional<double> logicStarted;
        bool onUSB;
        const char* headline;
    };
    const Case cases[] = {
        {"quit at the moment",
         {logic(at - 100, "PROC_START"), logic(at, "PROC_END")},
         std::nullopt,
         true,
         "Waiting for Logic"},
        {"quit just after it",
         {logic(at - 100, "PROC_START"), logic(at + 0.001, "PROC_END")},
         at - 100,
         true,
         "Not connected to Logic"},
        {"start just after it", {logic(at + 0.001, "PROC_START")}, std::nullopt, true, "Waiting for Logic"},
        {"leave at the moment", {cs12(at, "LEAVE")}, std::nullopt, false, "Not on USB"},
        {"leave just after it", {cs12(at + 0.001, "LEAVE")}, std::nullopt, true, "Waiting for Logic"},
        {"link a day back",
         {event({.time = at - 86400,
                 .source = Source::controlCore,
                 .kind = "CC_REGISTER",
                 .fields = {"Registered Logic"}}),
          logic(at - 86397, "PROC_START")},
         at - 86397,
         true,
         "Connected to Logic"},
        {"link a day and a millisecond back",
         {event({.time = at - 86400.001,
                 .source = Source::controlCore,
                 .kind = "CC_REGISTER",
                 .fields = {"Registered Logic"}}),
          logic(at - 86397, "PROC_START")},
         at - 86397,
         true,
         "Not connected to Logic"},
    };
    for (const auto& c : cases) {
        std::vector<Event> watch;
        for (const auto& event : c.events)
            if (event.source == Source::hubTrail) watch.push_back(event);
        EXPECT_EQ(Replay::logicStarted(at, watch), c.logicStarted) << c.name;
        EXPECT_EQ(Replay::cs12OnUSB(at, watch), c.onUSB) << c.name;
        EXPECT_EQ(Replay::cs12Card(at, c.events).headline, c.headline) << c.name;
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
