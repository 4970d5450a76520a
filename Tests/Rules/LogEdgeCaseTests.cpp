// Every limit the rules' event, time and log readers state exactly, tested at the limit and one step either
// side: a comparison that turns from strict to inclusive, or a constant that moves by one, fails here.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Event.hpp"
#include "Importers.hpp"
#include "Replay.hpp"
#include "Support/Events.hpp"

using namespace roomtrace;
using roomtrace::test::controlCoreEvent;
using roomtrace::test::event;

namespace logEdges {
namespace {
namespace edge {

const LogTime& utc() { return test::utcZone(); }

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

// A past moment sees the events at or before it, back to one day before it.
TEST(ReplayEdges, EventsAtTheMomentAndOneDayBack) {
    const double at = edge::kT0;
    auto logic = [](double time, const char* kind) {
        return event({.time = time, .kind = kind, .fields = {"Logic Pro"}});
    };
    auto cs12 = [](double time, const char* kind) {
        return event({.time = time, .kind = kind, .fields = {"Panorama CS12"}});
    };
    auto link = [](double time) {
        return controlCoreEvent({.time = time, .kind = "CC_REGISTER", .message = "Registered Logic"});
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
         {link(at - 86400), logic(at - 86397, "PROC_START")},
         at - 86397,
         true,
         "Connected to Logic"},
        {"link a day and a millisecond back",
         {link(at - 86400.001), logic(at - 86397, "PROC_START")},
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

}  // namespace logEdges
