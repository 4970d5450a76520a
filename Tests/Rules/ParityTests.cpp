#include <gtest/gtest.h>

#include "Parity.hpp"

using namespace roomtrace;

namespace {
const LogTime berlin = LogTime::named("Europe/Berlin");
const double from = berlin.fromLocal(2025, 3, 14, 20, 0, 0);
const double to = from + 3600;

Event logged(double at, std::string kind, std::vector<std::string> fields = {}) {
    return Event(from + at, Source::hubTrail, std::move(kind), std::move(fields));
}
Event recorded(double at, std::string kind, std::vector<std::string> fields = {}) {
    return Event(from + at, Source::recorder, std::move(kind), std::move(fields));
}
std::vector<std::string> usb(std::string name, std::string bus = "bus 1", std::string registry = "42") {
    return {std::move(name), "0x01100000", std::move(bus), "1234:5678", std::move(registry)};
}

const Parity::Row& row(const Parity::Report& report, std::string_view kind) {
    auto found =
        std::find_if(report.rows.begin(), report.rows.end(), [&](const auto& r) { return r.kind == kind; });
    EXPECT_NE(found, report.rows.end()) << kind;
    return *found;
}
}  // namespace

TEST(Parity, PairsOnKeyWithinTheWindow) {
    struct Case {
        const char* name;
        std::vector<Event> events;
        std::string kind;
        std::int64_t matched;
        std::size_t onlyLogger, onlyRecorder;
    } cases[] = {
        {"2.9 s apart",
         {logged(100, "JOIN", usb("Keys")), recorded(102.9, "JOIN", usb("Keys"))},
         "JOIN",
         1,
         0,
         0},
        {"recorder first",
         {logged(102.9, "JOIN", usb("Keys")), recorded(100, "JOIN", usb("Keys"))},
         "JOIN",
         1,
         0,
         0},
        {"3.1 s apart",
         {logged(100, "JOIN", usb("Keys")), recorded(103.1, "JOIN", usb("Keys"))},
         "JOIN",
         0,
         1,
         1},
        {"bus label is not in the key",
         {logged(100, "LEAVE", usb("Keys", "bus 1")), recorded(101, "LEAVE", usb("Keys", "bus 7"))},
         "LEAVE",
         1,
         0,
         0},
        {"registry id is",
         {logged(100, "LEAVE", usb("Keys", "bus 1", "1")), recorded(101, "LEAVE", usb("Keys", "bus 1", "2"))},
         "LEAVE",
         0,
         1,
         1},
        {"sleeps pair by time alone",
         {logged(100, "SLEEP", {"a"}), logged(200, "SLEEP"), recorded(101, "SLEEP", {"b"}),
          recorded(201, "SLEEP")},
         "SLEEP",
         2,
         0,
         0},
        {"processes on label and pid",
         {logged(100, "PROC_START", {"Logic Pro", "pid 12", "x"}),
          recorded(100, "PROC_START", {"Logic Pro", "pid 12", "y"}),
          logged(300, "PROC_END", {"Logic Pro", "pid 12"}),
          recorded(300, "PROC_END", {"Logic Pro", "pid 13"})},
         "PROC_START",
         1,
         0,
         0},
        {"missing fields give empty keys",
         {logged(100, "JOIN", {"Keys"}), recorded(100, "JOIN", {"Keys"}), recorded(500, "JOIN", {})},
         "JOIN",
         1,
         0,
         1},
        {"each event pairs once",
         {logged(100, "WAKE"), logged(101, "WAKE"), recorded(100.5, "WAKE")},
         "WAKE",
         1,
         1,
         0},
        {"other sources and kinds are ignored",
         {Event(from + 100, Source::roomTrace, "JOIN", usb("Keys")),
          Event(from + 100, Source::controlCore, "JOIN", usb("Keys")), logged(100, "MYSTERY"),
          recorded(100, "")},
         "JOIN",
         0,
         0,
         0},
        {"outside the range", {logged(-10, "NOSLEEP"), recorded(3700, "NOSLEEP")}, "NOSLEEP", 0, 0, 0},
        {"near either edge is never missed",
         {logged(2, "NOSLEEP"), recorded(3598, "NOSLEEP"), logged(3, "NOSLEEP")},
         "NOSLEEP",
         0,
         1,
         0},
    };
    for (const auto& c : cases) {
        const auto report = Parity::compare(c.events, from, to, 3, berlin);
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
    const std::vector<std::string> logic = {"Logic Pro", "pid 930"};
    struct Case {
        const char* name;
        std::vector<Event> events;
        std::string kind;
        std::int64_t matched;
        std::size_t onlyLogger, onlyRecorder;
    } cases[] = {
        {"start, window + period apart",
         {logged(100, "PROC_START", logic), recorded(108, "PROC_START", logic)},
         "PROC_START",
         1,
         0,
         0},
        {"start, one step beyond",
         {logged(100, "PROC_START", logic), recorded(108.001, "PROC_START", logic)},
         "PROC_START",
         0,
         1,
         1},
        {"end, recorder first, at milliseconds",
         {logged(208.337, "PROC_END", {"Logic Pro", "pid 930", "ran 100 s"}),
          recorded(200.337, "PROC_END", {"Logic Pro", "pid 930", "ran 95 s"})},
         "PROC_END",
         1,
         0,
         0},
        {"end, one step beyond at milliseconds",
         {logged(200.337, "PROC_END", logic), recorded(208.338, "PROC_END", logic)},
         "PROC_END",
         0,
         1,
         1},
        {"looks 4.9 s apart",
         {logged(300, "PROC_START", logic), recorded(304.9, "PROC_START", logic)},
         "PROC_START",
         1,
         0,
         0},
        {"another pid is another process",
         {logged(300, "PROC_START", logic), recorded(301, "PROC_START", {"Logic Pro", "pid 931"})},
         "PROC_START",
         0,
         1,
         1},
        {"other kinds keep the window: exactly",
         {logged(100.337, "WAKE"), recorded(103.337, "WAKE")},
         "WAKE",
         1,
         0,
         0},
        {"other kinds keep the window: one step beyond",
         {logged(100, "JOIN", usb("Keys")), recorded(103.001, "JOIN", usb("Keys"))},
         "JOIN",
         0,
         1,
         1},
        {"a lone start within window + period of the range's start is not missed",
         {logged(7.999, "PROC_START", logic)},
         "PROC_START",
         0,
         0,
         0},
        {"nor a lone end within window + period of its end",
         {recorded(3592.001, "PROC_END", logic)},
         "PROC_END",
         0,
         0,
         0},
        {"a lone start window + period in is", {logged(8, "PROC_START", logic)}, "PROC_START", 0, 1, 0},
        {"a lone end window + period before the range's end is",
         {recorded(3592, "PROC_END", logic)},
         "PROC_END",
         0,
         0,
         1},
        {"a lone leave past the window is", {recorded(3596, "LEAVE", usb("Keys"))}, "LEAVE", 0, 0, 1},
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
        {logged(3, "AUDIO_OVERLOAD", {"4"}), recorded(3596, "AUDIO_OVERLOAD", {"2"})}, from, to, 3, berlin);
    EXPECT_EQ(report.overloadTotals, (std::pair<std::int64_t, std::int64_t>{4, 2}));
}

TEST(Parity, ReportTextByteForByte) {
    const std::vector<Event> events = {
        logged(100, "JOIN", usb("Keys", "bus 1")),
        recorded(102, "JOIN", usb("Keys", "bus 2")),
        logged(200, "LEAVE", {"Pad", "0x01200000", "bus 1", "aaaa:bbbb", "7"}),
        recorded(300, "SLEEP"),
        logged(400, "AUDIO_OVERLOAD", {"3", "cause x", "dev y"}),
        recorded(401, "AUDIO_OVERLOAD", {"3"}),
        logged(60, "LOAD"),
        logged(120, "LOAD"),
        recorded(60, "LOAD"),
    };
    const auto report = Parity::compare(events, from, to, 3, berlin);
    EXPECT_FALSE(report.ok());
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

TEST(Parity, EmptyRangeMatches) {
    const auto report = Parity::compare({}, from, to, 3, berlin);
    EXPECT_TRUE(report.ok());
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
    for (int i = 0; i < 7; ++i) events.push_back(recorded(100 + i * 10, "WAKE", {"w" + std::to_string(i)}));
    const auto report = Parity::compare(events, from, to, 3, berlin);
    EXPECT_EQ(row(report, "WAKE").description(), "DIFF WAKE: 0 matched, logger missed 7");
    const auto text = report.text(berlin);
    EXPECT_NE(text.find("  logger missed:   20:02:20 WAKE w4"), std::string::npos);
    EXPECT_EQ(text.find("WAKE w5"), std::string::npos);

    Parity::Row both{"JOIN", 2, {"a"}, {"b", "c"}};
    EXPECT_EQ(both.description(), "DIFF JOIN: 2 matched, recorder missed 1, logger missed 2");
}

TEST(Parity, OverloadTotalsDecideTheVerdictAndLoadCountsDoNot) {
    struct Case {
        const char* name;
        std::vector<Event> events;
        std::pair<std::int64_t, std::int64_t> totals;
        bool ok;
    } cases[] = {
        {"4 against 5",
         {logged(100, "AUDIO_OVERLOAD", {"4"}), recorded(100, "AUDIO_OVERLOAD", {"5"})},
         {4, 5},
         false},
        {"LOAD counts alone",
         {logged(100, "LOAD"), logged(160, "LOAD"), recorded(100, "LOAD")},
         {0, 0},
         true},
        {"signs and junk",
         {logged(100, "AUDIO_OVERLOAD", {"+3"}), logged(110, "AUDIO_OVERLOAD", {"-1"}),
          logged(120, "AUDIO_OVERLOAD", {"x"}), logged(130, "AUDIO_OVERLOAD", {"2.5"}),
          logged(140, "AUDIO_OVERLOAD"), logged(150, "AUDIO_OVERLOAD", {""}),
          logged(160, "AUDIO_OVERLOAD", {"+"}), logged(170, "AUDIO_OVERLOAD", {"+-4"}),
          logged(180, "AUDIO_OVERLOAD", {" 4"}), logged(190, "AUDIO_OVERLOAD", {"99999999999999999999"}),
          recorded(100, "AUDIO_OVERLOAD", {"2"})},
         {2, 2},
         true},
        {"near the edge not totalled",
         {logged(2, "AUDIO_OVERLOAD", {"4"}), recorded(3599, "AUDIO_OVERLOAD", {"9"})},
         {0, 0},
         true},
        {"huge counts saturate",
         {logged(100, "AUDIO_OVERLOAD", {"9223372036854775807"}), logged(110, "AUDIO_OVERLOAD", {"1"})},
         {INT64_MAX, 0},
         false},
    };
    for (const auto& c : cases) {
        const auto report = Parity::compare(c.events, from, to, 3, berlin);
        EXPECT_EQ(report.overloadTotals, c.totals) << c.name;
        EXPECT_EQ(report.ok(), c.ok) << c.name;
    }
}
