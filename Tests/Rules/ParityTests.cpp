/*
 * Checks how the events a logger and a recorder noted over the same hour are paired, totalled and
 * turned into a verdict and a text. The tests hand lists of events to Parity::compare with the
 * range, a window of 3 seconds and a named time zone, then read the report it returns. Seven kinds
 * are paired event by event and get a row each, overloads are compared as totals, and load lines
 * are counted without a say in the verdict. The tests share nothing but constants and two small
 * helpers, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "Parity.hpp"
#include "Support/Events.hpp"

using namespace roomtrace;
using roomtrace::test::event;

namespace {
// A named zone keeps the expected clock times, such as 20:03:20, independent of the zone the
// machine is set to.
const LogTime berlin = LogTime::named("Europe/Berlin");
// Objects at namespace scope in one file are initialised from top to bottom, so berlin has to stay
// above this line and this line above the next one.
const double from = berlin.fromLocal(2025, 3, 14, 20, 0, 0);
const double to = from + 3600;

// Builds the five fields of a device event. With the defaults, two calls with the same name give
// the same fields, so a case can change the bus or the registry id alone and show which of them
// decides a pairing.
std::vector<std::string> usb(std::string name, std::string bus = "bus 1", std::string registry = "42") {
    return {std::move(name), "0x01100000", std::move(bus), "1234:5678", std::move(registry)};
}

// Returns a reference into the report, so the report must outlive it. The callers keep the result
// of compare in a local for that reason; with a temporary, a reference kept from here would dangle
// after the statement.
const Parity::Row& row(const Parity::Report& report, std::string_view kind) {
    auto found =
        std::find_if(report.rows.begin(), report.rows.end(), [&](const auto& r) { return r.kind == kind; });
    EXPECT_NE(found, report.rows.end()) << kind;
    return *found;
}
}  // namespace

// Two events pair when their kind and key agree and they lie within 3 s of each other, whichever
// came first: 2.9 s apart gives a match, 3.1 s leaves one event over on each side. The key depends
// on the kind. A device's registry id is part of it and its bus label is not, a process counts by
// label and pid, and sleeps pair by time even when their fields differ.
TEST(Parity, PairsOnKeyWithinTheWindow) {
    struct Case {
        const char* name;
        // An event with no source named stands on the logger's side. Events from sources other
        // than the two compared take no part, and neither do kinds without a row, such as MYSTERY
        // or an empty kind.
        std::vector<Event> events;
        // The one row the case looks at. Other kinds among its events go unchecked, such as the
        // PROC_END events with pids 12 and 13 beside the PROC_START pair.
        std::string kind;
        // Counts pairs, not events, and a paired event is used up: wakes at 100 and 101 s against
        // a single one at 100.5 s give 1 matched and 1 left over.
        std::int64_t matched;
        // Unpaired events closer to an edge than the window are left out, because their partner
        // may lie outside the range. At from + 2 and from + 3598 an event is 2 s from an edge and
        // not listed, while at from + 3 it is exactly the window away and is listed.
        std::size_t onlyLogger, onlyRecorder;
    } cases[] = {
        {"2.9 s apart",
         {event({.time = from + 100, .kind = "JOIN", .fields = usb("Keys")}),
          event({.time = from + 102.9, .source = Source::recorder, .kind = "JOIN", .fields = usb("Keys")})},
         "JOIN",
         1,
         0,
         0},
        {"recorder first",
         {event({.time = from + 102.9, .kind = "JOIN", .fields = usb("Keys")}),
          event({.time = from + 100, .source = Source::recorder, .kind = "JOIN", .fields = usb("Keys")})},
         "JOIN",
         1,
         0,
         0},
        {"3.1 s apart",
         {event({.time = from + 100, .kind = "JOIN", .fields = usb("Keys")}),
          event({.time = from + 103.1, .source = Source::recorder, .kind = "JOIN", .fields = usb("Keys")})},
         "JOIN",
         0,
         1,
         1},
        {"bus label is not in the key",
         {event({.time = from + 100, .kind = "LEAVE", .fields = usb("Keys", "bus 1")}),
          event({.time = from + 101,
                 .source = Source::recorder,
                 .kind = "LEAVE",
                 .fields = usb("Keys", "bus 7")})},
         "LEAVE",
         1,
         0,
         0},
        {"registry id is",
         {event({.time = from + 100, .kind = "LEAVE", .fields = usb("Keys", "bus 1", "1")}),
          event({.time = from + 101,
                 .source = Source::recorder,
                 .kind = "LEAVE",
                 .fields = usb("Keys", "bus 1", "2")})},
         "LEAVE",
         0,
         1,
         1},
        {"sleeps pair by time alone",
         {event({.time = from + 100, .kind = "SLEEP", .fields = {"a"}}),
          event({.time = from + 200, .kind = "SLEEP"}),
          event({.time = from + 101, .source = Source::recorder, .kind = "SLEEP", .fields = {"b"}}),
          event({.time = from + 201, .source = Source::recorder, .kind = "SLEEP"})},
         "SLEEP",
         2,
         0,
         0},
        {"processes on label and pid",
         {event({.time = from + 100, .kind = "PROC_START", .fields = {"Logic Pro", "pid 12", "x"}}),
          event({.time = from + 100,
                 .source = Source::recorder,
                 .kind = "PROC_START",
                 .fields = {"Logic Pro", "pid 12", "y"}}),
          event({.time = from + 300, .kind = "PROC_END", .fields = {"Logic Pro", "pid 12"}}),
          event({.time = from + 300,
                 .source = Source::recorder,
                 .kind = "PROC_END",
                 .fields = {"Logic Pro", "pid 13"}})},
         "PROC_START",
         1,
         0,
         0},
        {"missing fields give empty keys",
         {event({.time = from + 100, .kind = "JOIN", .fields = {"Keys"}}),
          event({.time = from + 100, .source = Source::recorder, .kind = "JOIN", .fields = {"Keys"}}),
          event({.time = from + 500, .source = Source::recorder, .kind = "JOIN"})},
         "JOIN",
         1,
         0,
         1},
        {"each event pairs once",
         {event({.time = from + 100, .kind = "WAKE"}), event({.time = from + 101, .kind = "WAKE"}),
          event({.time = from + 100.5, .source = Source::recorder, .kind = "WAKE"})},
         "WAKE",
         1,
         1,
         0},
        {"other sources and kinds are ignored",
         {Event(from + 100, Source::roomTrace, "JOIN", usb("Keys")),
          Event(from + 100, Source::controlCore, "JOIN", usb("Keys")),
          event({.time = from + 100, .kind = "MYSTERY"}),
          event({.time = from + 100, .source = Source::recorder, .kind = ""})},
         "JOIN",
         0,
         0,
         0},
        {"outside the range",
         {event({.time = from - 10, .kind = "NOSLEEP"}),
          event({.time = from + 3700, .source = Source::recorder, .kind = "NOSLEEP"})},
         "NOSLEEP",
         0,
         0,
         0},
        {"near either edge is never missed",
         {event({.time = from + 2, .kind = "NOSLEEP"}),
          event({.time = from + 3598, .source = Source::recorder, .kind = "NOSLEEP"}),
          event({.time = from + 3, .kind = "NOSLEEP"})},
         "NOSLEEP",
         0,
         1,
         0},
    };
    for (const auto& c : cases) {
        const auto report = Parity::compare(c.events, from, to, 3, berlin);
        // The seven rows are there whatever the events are, even for kinds that have none. The
        // check is fatal because the lookup below needs the row to exist.
        ASSERT_EQ(report.rows.size(), 7u) << c.name;
        const auto& r = row(report, c.kind);
        EXPECT_EQ(r.matched, c.matched) << c.name;
        EXPECT_EQ(r.onlyLogger.size(), c.onlyLogger) << c.name;
        EXPECT_EQ(r.onlyRecorder.size(), c.onlyRecorder) << c.name;
    }
}

// Process starts and ends are found at each recorder's next look at the process table, so the same one may
// be stamped up to one look period apart: they pair within the window plus that period, to the
// millisecond; every other kind keeps the window alone, and so do the overload totals at the range's edges.
TEST(Parity, ProcessesPairWithinTheWindowPlusTheLookPeriod) {
    // The look period is not an argument of compare. It is 5 s, which with the window of 3 s makes
    // a limit of 8 s: starts at 100 and 108 s pair, and at 108.001 s they no longer do.
    const std::vector<std::string> logic = {"Logic Pro", "pid 930"};
    struct Case {
        const char* name;
        // A double cannot hold a time such as from + 208.337 exactly, so its distance to from +
        // 200.337 may come out slightly off 8. The cases that sit right on the limit hold only if
        // the distance is judged in whole milliseconds.
        std::vector<Event> events;
        std::string kind;
        std::int64_t matched;
        // For processes the margin at the edges grows to 8 s as well. A lone start at 7.999 s is
        // left out and one at 8 s is listed; at the end, 3592.001 s is left out and 3592 s is
        // listed. A lone leave at 3596 s is 4 s from the end, which is beyond its own margin of 3
        // s, so it is listed.
        std::size_t onlyLogger, onlyRecorder;
    } cases[] = {
        {"start, window + period apart",
         {event({.time = from + 100, .kind = "PROC_START", .fields = logic}),
          event({.time = from + 108, .source = Source::recorder, .kind = "PROC_START", .fields = logic})},
         "PROC_START",
         1,
         0,
         0},
        {"start, one step beyond",
         {event({.time = from + 100, .kind = "PROC_START", .fields = logic}),
          event({.time = from + 108.001, .source = Source::recorder, .kind = "PROC_START", .fields = logic})},
         "PROC_START",
         0,
         1,
         1},
        {"end, recorder first, at milliseconds",
         {event(
              {.time = from + 208.337, .kind = "PROC_END", .fields = {"Logic Pro", "pid 930", "ran 100 s"}}),
          event({.time = from + 200.337,
                 .source = Source::recorder,
                 .kind = "PROC_END",
                 .fields = {"Logic Pro", "pid 930", "ran 95 s"}})},
         "PROC_END",
         1,
         0,
         0},
        {"end, one step beyond at milliseconds",
         {event({.time = from + 200.337, .kind = "PROC_END", .fields = logic}),
          event({.time = from + 208.338, .source = Source::recorder, .kind = "PROC_END", .fields = logic})},
         "PROC_END",
         0,
         1,
         1},
        {"looks 4.9 s apart",
         {event({.time = from + 300, .kind = "PROC_START", .fields = logic}),
          event({.time = from + 304.9, .source = Source::recorder, .kind = "PROC_START", .fields = logic})},
         "PROC_START",
         1,
         0,
         0},
        {"another pid is another process",
         {event({.time = from + 300, .kind = "PROC_START", .fields = logic}),
          event({.time = from + 301,
                 .source = Source::recorder,
                 .kind = "PROC_START",
                 .fields = {"Logic Pro", "pid 931"}})},
         "PROC_START",
         0,
         1,
         1},
        {"other kinds keep the window: exactly",
         {event({.time = from + 100.337, .kind = "WAKE"}),
          event({.time = from + 103.337, .source = Source::recorder, .kind = "WAKE"})},
         "WAKE",
         1,
         0,
         0},
        {"other kinds keep the window: one step beyond",
         {event({.time = from + 100, .kind = "JOIN", .fields = usb("Keys")}),
          event({.time = from + 103.001, .source = Source::recorder, .kind = "JOIN", .fields = usb("Keys")})},
         "JOIN",
         0,
         1,
         1},
        {"a lone start within window + period of the range's start is not missed",
         {event({.time = from + 7.999, .kind = "PROC_START", .fields = logic})},
         "PROC_START",
         0,
         0,
         0},
        {"nor a lone end within window + period of its end",
         {event({.time = from + 3592.001, .source = Source::recorder, .kind = "PROC_END", .fields = logic})},
         "PROC_END",
         0,
         0,
         0},
        {"a lone start window + period in is",
         {event({.time = from + 8, .kind = "PROC_START", .fields = logic})},
         "PROC_START",
         0,
         1,
         0},
        {"a lone end window + period before the range's end is",
         {event({.time = from + 3592, .source = Source::recorder, .kind = "PROC_END", .fields = logic})},
         "PROC_END",
         0,
         0,
         1},
        {"a lone leave past the window is",
         {event({.time = from + 3596, .source = Source::recorder, .kind = "LEAVE", .fields = usb("Keys")})},
         "LEAVE",
         0,
         0,
         1},
    };
    for (const auto& c : cases) {
        const auto report = Parity::compare(c.events, from, to, 3, berlin);
        const auto& r = row(report, c.kind);
        EXPECT_EQ(r.matched, c.matched) << c.name;
        EXPECT_EQ(r.onlyLogger.size(), c.onlyLogger) << c.name;
        EXPECT_EQ(r.onlyRecorder.size(), c.onlyRecorder) << c.name;
    }
    // The overload totals still leave out only what lies within the window of an end.
    const auto report = Parity::compare(
        {event({.time = from + 3, .kind = "AUDIO_OVERLOAD", .fields = {"4"}}),
         event({.time = from + 3596, .source = Source::recorder, .kind = "AUDIO_OVERLOAD", .fields = {"2"}})},
        from, to, 3, berlin);
    // The two events lie 3 s and 4 s from their edges. Both would drop out under the 8 s margin of
    // the processes, and the totals would be 0 and 0.
    EXPECT_EQ(report.overloadTotals, (std::pair<std::int64_t, std::int64_t>{4, 2}));
}

// Pins the whole text, so a change in wording, spacing or row order fails here. The rows come in
// alphabetical order of their kinds, including those without any event.
TEST(Parity, ReportTextByteForByte) {
    const std::vector<Event> events = {
        event({.time = from + 100, .kind = "JOIN", .fields = usb("Keys", "bus 1")}),
        event(
            {.time = from + 102, .source = Source::recorder, .kind = "JOIN", .fields = usb("Keys", "bus 2")}),
        event({.time = from + 200,
               .kind = "LEAVE",
               .fields = {"Pad", "0x01200000", "bus 1", "aaaa:bbbb", "7"}}),
        event({.time = from + 300, .source = Source::recorder, .kind = "SLEEP"}),
        event({.time = from + 400, .kind = "AUDIO_OVERLOAD", .fields = {"3", "cause x", "dev y"}}),
        event({.time = from + 401, .source = Source::recorder, .kind = "AUDIO_OVERLOAD", .fields = {"3"}}),
        event({.time = from + 60, .kind = "LOAD"}),
        event({.time = from + 120, .kind = "LOAD"}),
        event({.time = from + 60, .source = Source::recorder, .kind = "LOAD"}),
    };
    const auto report = Parity::compare(events, from, to, 3, berlin);
    // The lone LEAVE and the lone SLEEP decide this. The overload totals agree at 3, although
    // their other fields differ, and the load counts of 2 and 1 do not weigh in.
    EXPECT_FALSE(report.ok());
    // A detail line names the side that lacks the event, then gives the local time, the kind and
    // the first two fields: from + 200 is 20:03:20, and of the five LEAVE fields only the name and
    // the one after it appear. The SLEEP has no fields, so its line ends in the blank after the
    // kind. No line break follows the last line.
    EXPECT_EQ(report.text(berlin),
              "Parity 2025-03-14 20:00 to 2025-03-14 21:00: differences found\n"
              "OK   JOIN: 1 matched\n"
              "DIFF LEAVE: 0 matched, recorder missed 1\n"
              "OK   NOSLEEP: 0 matched\n"
              "OK   PROC_END: 0 matched\n"
              "OK   PROC_START: 0 matched\n"
              "DIFF SLEEP: 0 matched, logger missed 1\n"
              "OK   WAKE: 0 matched\n"
              "AUDIO_OVERLOAD totals: logger 3, recorder 3\n"
              "LOAD lines: logger 2, recorder 1 (one a minute each)\n"
              "  recorder missed: 20:03:20 LEAVE Pad 0x01200000\n"
              "  logger missed:   20:05:00 SLEEP ");
}

// Two empty sides count as agreement, not as an error.
TEST(Parity, EmptyRangeMatches) {
    const auto report = Parity::compare({}, from, to, 3, berlin);
    EXPECT_TRUE(report.ok());
    // Without misses there are no detail lines, so the text ends with the LOAD line.
    EXPECT_EQ(
        report.text(berlin),
        "Parity 2025-03-14 20:00 to 2025-03-14 21:00: the recorder matches the logger\n"
        "OK   JOIN: 0 matched\nOK   LEAVE: 0 matched\nOK   NOSLEEP: 0 matched\nOK   PROC_END: 0 matched\n"
        "OK   PROC_START: 0 matched\nOK   SLEEP: 0 matched\nOK   WAKE: 0 matched\n"
        "AUDIO_OVERLOAD totals: logger 0, recorder 0\n"
        "LOAD lines: logger 0, recorder 0 (one a minute each)");
}

TEST(Parity, ListsOnlyFiveMissesOfARow) {
    std::vector<Event> events;
    // The events are 10 s apart and start 100 s into the range, so none falls into the margin at
    // the edges and all seven count as missed.
    for (int i = 0; i < 7; ++i)
        events.push_back(event({.time = from + 100 + i * 10,
                                .source = Source::recorder,
                                .kind = "WAKE",
                                .fields = {"w" + std::to_string(i)}}));
    const auto report = Parity::compare(events, from, to, 3, berlin);
    // The limit of five applies to the detail lines alone; the row still states the full number.
    EXPECT_EQ(row(report, "WAKE").description(), "DIFF WAKE: 0 matched, logger missed 7");
    const auto text = report.text(berlin);
    // w4 is the fifth event, at 100 + 4 * 10 = 140 s, which is 20:02:20. It is the last one
    // listed, and the next check makes sure that w5 is not.
    EXPECT_NE(text.find("  logger missed:   20:02:20 WAKE w4"), std::string::npos);
    EXPECT_EQ(text.find("WAKE w5"), std::string::npos);

    // The wording crosses over: the one entry only the logger has is what the recorder missed, and
    // the two only the recorder has are what the logger missed.
    Parity::Row both{"JOIN", 2, {"a"}, {"b", "c"}};
    EXPECT_EQ(both.description(), "DIFF JOIN: 2 matched, recorder missed 1, logger missed 2");
}

// Overload totals have to be equal for a good verdict, with no tolerance: 4 against 5 fails even
// at the same moment. Load counts of 2 against 1 pass.
TEST(Parity, OverloadTotalsDecideTheVerdictAndLoadCountsDoNot) {
    struct Case {
        const char* name;
        std::vector<Event> events;
        // Logger first, then recorder. A total sums the first field of each event where all of it
        // reads as a signed whole number that fits: +3 and -1 make 2. A missing or empty field, a
        // lone sign, a leading blank, a fraction, letters and a number of twenty nines each add
        // nothing.
        std::pair<std::int64_t, std::int64_t> totals;
        // Where a sum would overflow, it stays at the largest 64-bit value, so the verdict
        // compares that value instead of a wrapped negative one.
        bool ok;
    } cases[] = {
        {"4 against 5",
         {event({.time = from + 100, .kind = "AUDIO_OVERLOAD", .fields = {"4"}}),
          event({.time = from + 100, .source = Source::recorder, .kind = "AUDIO_OVERLOAD", .fields = {"5"}})},
         {4, 5},
         false},
        {"LOAD counts alone",
         {event({.time = from + 100, .kind = "LOAD"}), event({.time = from + 160, .kind = "LOAD"}),
          event({.time = from + 100, .source = Source::recorder, .kind = "LOAD"})},
         {0, 0},
         true},
        {"signs and junk",
         {event({.time = from + 100, .kind = "AUDIO_OVERLOAD", .fields = {"+3"}}),
          event({.time = from + 110, .kind = "AUDIO_OVERLOAD", .fields = {"-1"}}),
          event({.time = from + 120, .kind = "AUDIO_OVERLOAD", .fields = {"x"}}),
          event({.time = from + 130, .kind = "AUDIO_OVERLOAD", .fields = {"2.5"}}),
          event({.time = from + 140, .kind = "AUDIO_OVERLOAD"}),
          event({.time = from + 150, .kind = "AUDIO_OVERLOAD", .fields = {""}}),
          event({.time = from + 160, .kind = "AUDIO_OVERLOAD", .fields = {"+"}}),
          event({.time = from + 170, .kind = "AUDIO_OVERLOAD", .fields = {"+-4"}}),
          event({.time = from + 180, .kind = "AUDIO_OVERLOAD", .fields = {" 4"}}),
          event({.time = from + 190, .kind = "AUDIO_OVERLOAD", .fields = {"99999999999999999999"}}),
          event({.time = from + 100, .source = Source::recorder, .kind = "AUDIO_OVERLOAD", .fields = {"2"}})},
         {2, 2},
         true},
        {"near the edge not totalled",
         {event({.time = from + 2, .kind = "AUDIO_OVERLOAD", .fields = {"4"}}),
          event(
              {.time = from + 3599, .source = Source::recorder, .kind = "AUDIO_OVERLOAD", .fields = {"9"}})},
         {0, 0},
         true},
        {"huge counts saturate",
         {event({.time = from + 100, .kind = "AUDIO_OVERLOAD", .fields = {"9223372036854775807"}}),
          event({.time = from + 110, .kind = "AUDIO_OVERLOAD", .fields = {"1"}})},
         {INT64_MAX, 0},
         false},
    };
    for (const auto& c : cases) {
        const auto report = Parity::compare(c.events, from, to, 3, berlin);
        EXPECT_EQ(report.overloadTotals, c.totals) << c.name;
        EXPECT_EQ(report.ok(), c.ok) << c.name;
    }
}
