// Every limit the rules state exactly, tested at the limit and one step either side: a comparison that
// turns from strict to inclusive, or a constant that moves by one, fails here.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "Event.hpp"
#include "CS12Card.hpp"
#include "Card.hpp"
#include "EchoTest.hpp"
#include "MIDIEcho.hpp"
#include "Parity.hpp"
#include "PortCause.hpp"
#include "Quaylamp.hpp"
#include "Timeline.hpp"
#include "USBMap.hpp"
#include "USBMapRow.hpp"
#include "USBSpecs.hpp"
#include "USBSpeedCheck.hpp"
#include "Support/Events.hpp"

using namespace roomtrace;
using roomtrace::test::controlCoreEvent;
using roomtrace::test::event;

namespace {
namespace edge {

// A double near 1.7e9 resolves about a quarter of a microsecond, so steps of 0.001 s survive being
// added to this time. Whole seconds stay exact, which the cases right on a limit depend on.
constexpr double kNow = 1'700'000'000.0;
// 30 * 86400 seconds, the age at which a remembered USB speed stops counting.
constexpr double kDays30 = 2'592'000;

// The timeline as "text | why" lines.
std::vector<std::string> lines(const std::vector<Event>& events) {
    std::vector<std::string> out;
    for (const auto& item : Timeline::build(events))
        out.push_back(item.text + (item.why ? " | " + *item.why : ""));
    return out;
}

std::optional<Card> cardTitled(const Quaylamp& lamp, const std::string& title) {
    for (const auto& card : lamp.cards)
        if (card.title == title) return card;
    return std::nullopt;
}

// bcd is the USB version in binary-coded decimal, 0x0200 for 2.0. speed is a code: 0 is 1.5 Mbps,
// 1 is 12 Mbps, 2 is 480 Mbps, 3 is 5 Gbps, 4 is 10 Gbps and 5 is 20 Gbps. The top byte of
// location picks the controller, and the hex digits below it the chain of ports.
USBDevice device(std::string name, int bcd, int speed, std::uint32_t location, int vendor = 0x1234,
                 int product = 0x5678) {
    return USBDevice::make(std::move(name), vendor, product, std::nullopt, bcd, speed, location, false, "",
                           {0x0300}, 0x0100);
}

// Takes ints so that computed values such as 60 + i can stand in the braces, where a braced list
// of bytes would reject them as narrowing. The cast keeps only the low eight bits.
std::vector<std::uint8_t> bytes(std::initializer_list<int> values) {
    std::vector<std::uint8_t> out;
    for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

}  // namespace edge
}  // namespace

// Parts of a unit are dropped rather than rounded: 3659 s still reads 1 h 0 min and 3660 is the
// first to show a minute. A time in the future stays in seconds, so -3600 must not turn into
// hours.
TEST(CardEdges, AgoSwitchesUnitsAtTheMinuteAndTheHour) {
    struct Case {
        double before;
        const char* text;
    };
    const Case cases[] = {
        {0.4, "0 s ago"},     {59, "59 s ago"},        {59.9, "59 s ago"},      {60, "1 min ago"},
        {3599, "59 min ago"}, {3600, "1 h 0 min ago"}, {3659, "1 h 0 min ago"}, {3660, "1 h 1 min ago"},
        {-5, "-5 s ago"},     {-3600, "-3600 s ago"},
    };
    for (const auto& c : cases) EXPECT_EQ(ago(edge::kNow, edge::kNow - c.before), c.text) << c.before;
}

TEST(CardEdges, BurstsAndStorms) {
    struct BurstCase {
        std::vector<double> times;
        double gap;
        int count;
    };
    // A gap equal to the limit still joins two dates and 3.001 parts them. In 0, 1, 2, 5 the last
    // gap is 3, measured from 2 and not from the burst's start, so one burst remains.
    const BurstCase burstCases[] = {
        {{0, 3}, 3, 1}, {{0, 3.001}, 3, 2}, {{0, 2.999}, 3, 1}, {{0, 1, 2, 5}, 3, 1}, {{}, 3, 0}, {{5}, 3, 1},
    };
    for (const auto& c : burstCases) EXPECT_EQ(bursts(c.times, c.gap), c.count) << c.times.size();

    struct StormCase {
        std::vector<double> times;
        int need;
        double spread;
        bool storm;
    };
    // A storm needs enough bursts and enough time between the first and the last, both limits
    // included. Dates 0, 3, 6.001, 9.002 make three bursts, because 0 and 3 join. Dates 0, 3, 6, 9
    // are a single burst and fail a need of 2 even with no spread asked. The last row keeps an
    // empty list from passing when both limits are zero.
    const StormCase stormCases[] = {
        {{0, 10, 39.9}, 3, 40, false},
        {{0, 10, 40}, 3, 40, true},
        {{0, 10, 40.1}, 3, 40, true},
        {{0, 100}, 3, 40, false},
        {{0, 100}, 2, 40, true},
        {{0, 3, 6, 9}, 2, 0, false},
        {{0, 3.001, 6.002}, 3, 6, true},
        {{0, 3, 6.001, 9.002}, 3, 0, true},
        {{}, 0, 0, false},
    };
    for (const auto& c : stormCases)
        EXPECT_EQ(storm(c.times, c.need, c.spread), c.storm) << c.times.size() << " " << c.need;
}

// Where two events carry the same time, the bad news wins: a failed press is cleared only by a
// later working press, an unregister beats a register of the same moment, and a reset is cleared
// only by a later press. Turning one of these comparisons inclusive would hide a fault behind a
// simultaneous success.
TEST(CS12CardEdges, WindowsAndStrictOrders) {
    const double now = edge::kNow;
    // Links and presses are judged against this start. A register up to 5 s before it still counts
    // for the running Logic, and an unregister up to 5 s after it is not yet a drop; at 5.001 s
    // either one flips. A failed press gets no such slack and must be at the start or later.
    const double logic = now - 1000;
    // 990 s before now, which reads as 16 min because the 30 s left over are dropped; the expected
    // details rely on it. An attach up to link + 30 counts as settling in, and from 30.001 on as a
    // reset.
    const double link = logic + 10;
    auto transport = [](double time, const char* outcome) {
        return event({.time = time,
                      .kind = "CS12_TRANSPORT",
                      .fields = {"Play", "was stopped", outcome, "Start", "1.5 s window"}});
    };
    auto failed = [](double time) {
        return event({.time = time, .kind = "CS12_PRESS_FAILED", .fields = {"Play", "x", "y"}});
    };
    struct Case {
        const char* name;
        std::vector<Event> watch;
        std::vector<Event> controlCore;
        const char* headline;
        const char* detailStart = "";
    };
    // Attaches 120, 100 and 80 s ago are three bursts spread over 40 s, just enough for a storm.
    // The next case shifts the first and last by the same millisecond, so the spread is still 40 s
    // and only the two-minute window can turn the result. With attaches 100, 97, 80 and 60 s ago
    // the first two join, giving 3 resets; at 96.999 the gap is 3.001 s and the count is 4.
    const Case cases[] = {
        {"storm over the last two minutes",
         {},
         {controlCoreEvent({.time = now - 120, .kind = "CC_ATTACH"}),
          controlCoreEvent({.time = now - 100, .kind = "CC_ATTACH"}),
          controlCoreEvent({.time = now - 80, .kind = "CC_ATTACH"})},
         "Logic keeps resetting it"},
        {"first burst just out of the two minutes",
         {},
         {controlCoreEvent({.time = now - 120.001, .kind = "CC_ATTACH"}),
          controlCoreEvent({.time = now - 100, .kind = "CC_ATTACH"}),
          controlCoreEvent({.time = now - 80.001, .kind = "CC_ATTACH"})},
         "Not connected to Logic"},
        {"two bursts are no storm",
         {},
         {controlCoreEvent({.time = now - 100, .kind = "CC_ATTACH"}),
          controlCoreEvent({.time = now - 60, .kind = "CC_ATTACH"})},
         "Not connected to Logic"},
        {"storm spread over 40 s",
         {},
         {controlCoreEvent({.time = now - 100, .kind = "CC_ATTACH"}),
          controlCoreEvent({.time = now - 80, .kind = "CC_ATTACH"}),
          controlCoreEvent({.time = now - 60, .kind = "CC_ATTACH"})},
         "Logic keeps resetting it"},
        {"storm spread a little under 40 s",
         {},
         {controlCoreEvent({.time = now - 100, .kind = "CC_ATTACH"}),
          controlCoreEvent({.time = now - 80, .kind = "CC_ATTACH"}),
          controlCoreEvent({.time = now - 60.001, .kind = "CC_ATTACH"})},
         "Not connected to Logic"},
        {"attaches 3 s apart are one reset",
         {},
         {controlCoreEvent({.time = now - 100, .kind = "CC_ATTACH"}),
          controlCoreEvent({.time = now - 97, .kind = "CC_ATTACH"}),
          controlCoreEvent({.time = now - 80, .kind = "CC_ATTACH"}),
          controlCoreEvent({.time = now - 60, .kind = "CC_ATTACH"})},
         "Logic keeps resetting it",
         "3 resets in the last 2 min."},
        {"attaches just over 3 s apart are two",
         {},
         {controlCoreEvent({.time = now - 100, .kind = "CC_ATTACH"}),
          controlCoreEvent({.time = now - 96.999, .kind = "CC_ATTACH"}),
          controlCoreEvent({.time = now - 80, .kind = "CC_ATTACH"}),
          controlCoreEvent({.time = now - 60, .kind = "CC_ATTACH"})},
         "Logic keeps resetting it",
         "4 resets in the last 2 min."},
        {"link 5 s before Logic's start",
         {},
         {controlCoreEvent({.time = logic - 5, .kind = "CC_REGISTER"})},
         "Connected to Logic"},
        {"link just over 5 s before",
         {},
         {controlCoreEvent({.time = logic - 5.001, .kind = "CC_REGISTER"})},
         "Not connected to Logic"},
        {"failed press at Logic's start", {failed(logic)}, {}, "Play did nothing"},
        {"failed press just before it", {failed(logic - 0.001)}, {}, "Not connected to Logic"},
        {"worked press at the same millisecond",
         {failed(logic + 10), transport(logic + 10, "STARTED")},
         {},
         "Play did nothing"},
        {"worked press a millisecond later",
         {failed(logic + 10), transport(logic + 10.001, "STARTED")},
         {},
         "Not connected to Logic"},
        {"register and unregister together",
         {},
         {controlCoreEvent({.time = link, .kind = "CC_REGISTER"}),
          controlCoreEvent({.time = link, .kind = "CC_UNREGISTER"})},
         "Dropped, Logic still open"},
        {"register a millisecond after the unregister",
         {},
         {controlCoreEvent({.time = link - 0.001, .kind = "CC_UNREGISTER"}),
          controlCoreEvent({.time = link, .kind = "CC_REGISTER"})},
         "Connected to Logic"},
        {"unlink 5 s after Logic's start",
         {},
         {controlCoreEvent({.time = logic + 5, .kind = "CC_UNREGISTER"})},
         "Not connected to Logic"},
        {"unlink just over 5 s after",
         {},
         {controlCoreEvent({.time = logic + 5.001, .kind = "CC_UNREGISTER"})},
         "Dropped, Logic still open"},
        {"attach 30 s after the link settles",
         {},
         {controlCoreEvent({.time = link, .kind = "CC_REGISTER"}),
          controlCoreEvent({.time = link + 30, .kind = "CC_ATTACH"})},
         "Connected to Logic",
         "Connected 16 min ago. No reset"},
        {"attach just over 30 s after is a reset",
         {},
         {controlCoreEvent({.time = link, .kind = "CC_REGISTER"}),
          controlCoreEvent({.time = link + 30.001, .kind = "CC_ATTACH"})},
         "Linked, but reset since",
         "Connected 16 min ago. Reset 1 time since"},
        {"two resets",
         {},
         {controlCoreEvent({.time = link, .kind = "CC_REGISTER"}),
          controlCoreEvent({.time = link + 40, .kind = "CC_ATTACH"}),
          controlCoreEvent({.time = link + 50, .kind = "CC_ATTACH"})},
         "Linked, but reset since",
         "Connected 16 min ago. Reset 2 times since"},
        {"press at the reset's millisecond",
         {transport(link + 40, "STARTED")},
         {controlCoreEvent({.time = link, .kind = "CC_REGISTER"}),
          controlCoreEvent({.time = link + 40, .kind = "CC_ATTACH"})},
         "Linked, but reset since"},
        {"press a millisecond after the reset",
         {transport(link + 40.001, "STARTED")},
         {controlCoreEvent({.time = link, .kind = "CC_REGISTER"}),
          controlCoreEvent({.time = link + 40, .kind = "CC_ATTACH"})},
         "Connected to Logic"},
    };
    for (const auto& c : cases) {
        // The clock and Logic's start are the same for every case, so the events alone decide. Not
        // connected to Logic is the headline that remains when they establish neither a link nor a
        // problem.
        CS12Card::Input input{now, true, logic, c.watch, c.controlCore};
        Card card = CS12Card::evaluate(input);
        EXPECT_EQ(card.headline, c.headline) << c.name;
        EXPECT_TRUE(card.detail.starts_with(c.detailStart)) << c.name << ": " << card.detail;
    }
}

// An event whose age equals the window is still inside it: 180 s for the agent's silence, 600 s
// for overloads, 3600 s for drops and loops, 120 s for port changes. One millisecond more and the
// card changes its headline or disappears.
TEST(QuaylampEdges, WindowsIncludeTheirLimit) {
    const double now = edge::kNow;
    auto leave = [](double time) {
        return event({.time = time, .kind = "LEAVE", .fields = {"Keys", "0x00100000", "Bus 1"}});
    };
    auto overload = [](double time, const char* count) {
        return event({.time = time, .kind = "AUDIO_OVERLOAD", .fields = {count}});
    };
    struct Case {
        const char* name;
        std::optional<double> lastAgentEvent;
        std::vector<Event> events;
        const char* title;
        std::optional<std::string> headline;  // none: no such card
    };
    // The hour is applied to each LEAVE by itself: with the first at 3600.001 s only two remain,
    // one short of the three that bring up the card.
    const Case cases[] = {
        {"agent quiet for exactly 180 s", now - 180, {}, "Recorder", "Recording"},
        {"agent quiet a little longer", now - 180.001, {}, "Recorder", "Quiet"},
        {"overload 600 s old", {}, {overload(now - 600, "2")}, "Audio", "2 overloads in 10 min"},
        {"overload just older", {}, {overload(now - 600.001, "2")}, "Audio", "No overloads"},
        {"one overload", {}, {overload(now, "1")}, "Audio", "1 overload in 10 min"},
        {"nine overloads", {}, {overload(now, "9")}, "Audio", "9 overloads in 10 min"},
        {"zero overloads", {}, {overload(now, "0")}, "Audio", "No overloads"},
        {"a count below zero", {}, {overload(now, "-1")}, "Audio", "No overloads"},
        {"three drops within the hour",
         {},
         {leave(now - 3600), leave(now - 10), leave(now)},
         "USB",
         "Keys keeps dropping"},
        {"the first drop just over an hour old",
         {},
         {leave(now - 3600.001), leave(now - 10), leave(now)},
         "USB",
         std::nullopt},
        {"two drops", {}, {leave(now - 10), leave(now)}, "USB", std::nullopt},
        {"loop heard an hour ago",
         {},
         {event({.time = now - 3600, .kind = "MIDI_LOOP", .fields = {"Synth", "x"}})},
         "MIDI loop",
         "Synth is looping"},
        {"loop heard just over an hour ago",
         {},
         {event({.time = now - 3600.001, .kind = "MIDI_LOOP", .fields = {"Synth", "x"}})},
         "MIDI loop",
         std::nullopt},
        {"Claude changed ports 120 s ago",
         {},
         {event({.time = now - 120, .kind = "MIDI_WHO", .fields = {"Claude", "s", "p"}})},
         "MIDI ports",
         "Changed by Claude"},
        {"Claude changed ports just earlier",
         {},
         {event({.time = now - 120.001, .kind = "MIDI_WHO", .fields = {"Claude", "s", "p"}})},
         "MIDI ports",
         std::nullopt},
    };
    for (const auto& c : cases) {
        Quaylamp::Live live{now, true, now - 5000, false, c.lastAgentEvent, "fix", false};
        auto lamp = Quaylamp::evaluate(live, c.events, {});
        auto card = edge::cardTitled(lamp, c.title);
        // Checked first because the headlines can be compared only when both exist. ASSERT leaves
        // the test function at once, so cases after a failing one are not run.
        ASSERT_EQ(card.has_value(), c.headline.has_value()) << c.name;
        if (card) {
            EXPECT_EQ(card->headline, *c.headline) << c.name;
        }
    }
}

TEST(QuaylampEdges, DropDetailNamesTheBusWhenTheLineHasOne) {
    const double now = edge::kNow;
    struct Case {
        std::vector<std::string> fields;
        bool bus;
    };
    const Case cases[] = {{{"Keys", "0x00100000", "Bus 1"}, true}, {{"Keys", "0x00100000"}, false}};
    for (const auto& c : cases) {
        // Three copies with the same time still count as three drops; unlike attaches, they are
        // not merged into one burst.
        std::vector<Event> drops(3, event({.time = now, .kind = "LEAVE", .fields = c.fields}));
        Quaylamp::Live live{now, true, std::nullopt, false, std::nullopt, "fix", false};
        auto card = edge::cardTitled(Quaylamp::evaluate(live, drops, {}), "USB");
        ASSERT_TRUE(card);
        EXPECT_EQ(card->detail.find(" On Bus 1.") != std::string::npos, c.bus);
    }
}

// Each case compares every line of the timeline, so an event that should vanish or merge cannot
// leave a stray line behind. The limits do not all lean the same way: the attach, link and port
// windows include their end, while a second quit exactly one second after the first is kept.
TEST(TimelineEdges, GroupsWindowsAndGaps) {
    auto attach = [](double time) { return controlCoreEvent({.time = time, .kind = "CC_ATTACH"}); };
    auto logic = [](double time, const char* kind) {
        return event({.time = time, .kind = kind, .fields = {"Logic Pro"}});
    };
    auto who = [](double time) {
        return event({.time = time, .kind = "MIDI_WHO", .fields = {"Claude", "s", "p"}});
    };
    const std::string changed = "MIDI ports changed: p | Claude: s";
    struct Case {
        const char* name;
        std::vector<Event> events;
        std::vector<std::string> lines;
    };
    // Attaches gather into groups by the 3 s gap, and a group takes its wording from what lies
    // around it. It is settling in from 1 s before to 30 s after the link, so attach(99) and
    // attach(130) around a link at 100 are normal. A port change is named when it comes 0 to 5 s
    // before the group's start; one at 15.001 follows a group at 15 and cannot be its cause.
    const Case cases[] = {
        {"attach 3 s after the last stays in its group",
         {attach(0), attach(3)},
         {"Logic reset the CS12 2 times"}},
        {"attach just over 3 s after starts a group",
         {attach(0), attach(3.001)},
         {"Logic reset the CS12", "Logic reset the CS12"}},
        {"group 30 s after the link settles",
         {controlCoreEvent({.time = 100, .kind = "CC_REGISTER"}), attach(130)},
         {"CS12 linked to Logic", "CS12 settling in while Logic loads | normal at launch"}},
        {"group just over 30 s after the link is a reset",
         {controlCoreEvent({.time = 100, .kind = "CC_REGISTER"}), attach(130.001)},
         {"CS12 linked to Logic", "Logic reset the CS12"}},
        {"group 1 s before the link settles",
         {attach(99), controlCoreEvent({.time = 100, .kind = "CC_REGISTER"})},
         {"CS12 settling in while Logic loads | normal at launch", "CS12 linked to Logic"}},
        {"group just over 1 s before the link is a reset",
         {attach(98.999), controlCoreEvent({.time = 100, .kind = "CC_REGISTER"})},
         {"Logic reset the CS12", "CS12 linked to Logic"}},
        {"port change 5 s before the group is named",
         {who(10), attach(15)},
         {changed, "Logic reset the CS12 | right after MIDI ports changed (p), by s"}},
        {"port change just over 5 s before is not",
         {who(10), attach(15.001)},
         {changed, "Logic reset the CS12"}},
        {"port change at the group's start is named",
         {who(15), attach(15)},
         {changed, "Logic reset the CS12 | right after MIDI ports changed (p), by s"}},
        {"port change just after the group's start is not",
         {attach(15), who(15.001)},
         {"Logic reset the CS12", changed}},
        {"recorder back after 30 s restarted",
         {event({.time = 0, .kind = "STOP"}), event({.time = 30, .kind = "START"})},
         {"Recorder restarted | off for 30.0 s"}},
        {"recorder back just over 30 s later started",
         {event({.time = 0, .kind = "STOP"}), event({.time = 30.001, .kind = "START"})},
         {"Recorder stopped", "Recorder started"}},
        {"second quit within a second dropped",
         {logic(0, "PROC_END"), logic(0.999, "PROC_END")},
         {"Logic quit"}},
        {"second quit a second later kept",
         {logic(0, "PROC_END"), logic(1, "PROC_END")},
         {"Logic quit", "Logic quit"}},
        {"open just under a minute",
         {logic(0, "PROC_START"), logic(59.999, "PROC_END")},
         {"Logic opened", "Logic quit after 0 mins"}},
        {"open a minute",
         {logic(0, "PROC_START"), logic(60, "PROC_END")},
         {"Logic opened", "Logic quit after 1 min"}},
        {"open two minutes",
         {logic(0, "PROC_START"), logic(120, "PROC_END")},
         {"Logic opened", "Logic quit after 2 mins"}},
    };
    // A stop and a start at most 30 s apart fold into one restart line. Time open is cut to whole
    // minutes, so 59.999 s gives 0, which takes the plural just as 2 does.
    for (const auto& c : cases) EXPECT_EQ(edge::lines(c.events), c.lines) << c.name;
}

// An event that lacks a field its sentence needs must yield no line, so many kinds are tried with
// one field too few and then with just enough. MIDI_WHO and USB_SPEED need three fields, MIDI_ECHO
// and ECHO_TEST four, MIDI_LOOP and ECHO_TEST_DONE two.
TEST(TimelineEdges, FieldCountsAndCounts) {
    struct Case {
        Event event;
        std::vector<std::string> lines;
    };
    // The colon comes right after 9 in ASCII, so it catches a digit test whose upper bound is off
    // by one: an overload count of : gives no multiplier, and RTL: is shown while RTL9 is hidden.
    // Likewise usb x bridge is shown because x is no digit, and Office LANx because LAN no longer
    // ends the name.
    const Case cases[] = {
        {event({.time = 0, .kind = "AUDIO_OVERLOAD", .fields = {"0"}}), {"Audio overload"}},
        {event({.time = 0, .kind = "AUDIO_OVERLOAD", .fields = {"1"}}), {"Audio overload"}},
        {event({.time = 0, .kind = "AUDIO_OVERLOAD", .fields = {"2"}}), {"Audio overload x2"}},
        {event({.time = 0, .kind = "AUDIO_OVERLOAD", .fields = {"9"}}), {"Audio overload x9"}},
        {event({.time = 0, .kind = "AUDIO_OVERLOAD", .fields = {"90"}}), {"Audio overload x90"}},
        {event({.time = 0, .kind = "AUDIO_OVERLOAD", .fields = {":"}}), {"Audio overload"}},
        {event({.time = 0, .kind = "CS12_TRANSPORT", .fields = {"Play", "not checked: no clock"}}),
         {"Play pressed, not checked | no clock"}},
        {event({.time = 0, .kind = "CS12_TRANSPORT", .fields = {"Play", "STARTED"}}), {}},
        {event({.time = 0, .kind = "CS12_TRANSPORT", .fields = {"Play", "was stopped", "STARTED"}}),
         {"Play worked: Logic started"}},
        {event({.time = 0, .kind = "MIDI_WHO", .fields = {"You", "Logic"}}), {}},
        {event({.time = 0, .kind = "MIDI_WHO", .fields = {"You", "Logic", "p"}}),
         {"MIDI ports changed: p | You: Logic"}},
        {event({.time = 0, .kind = "MIDI_ECHO", .fields = {"B", "A", "8/8"}}), {}},
        {event({.time = 0, .kind = "MIDI_ECHO", .fields = {"B", "A", "8/8", "5 ms"}}),
         {"B is sending back what A plays: a MIDI loop | 8/8 notes came back within a minute, 5 ms later. "
          "Turn off MIDI Thru or Soft Thru on B, or stop Logic sending A to it"}},
        {event({.time = 0, .kind = "MIDI_LOOP", .fields = {"B"}}), {}},
        {event({.time = 0, .kind = "MIDI_LOOP", .fields = {"B", "5 repeats in 40 ms"}}),
         {"B repeated one message 5 repeats in 40 ms: MIDI going round in a loop | Something sends B's "
          "output back into it. Check MIDI Thru on the device and Logic's MIDI thru"}},
        {event({.time = 0, .kind = "ECHO_TEST", .fields = {"Out", "In", "3 ms"}}), {}},
        {event({.time = 0, .kind = "ECHO_TEST", .fields = {"Out", "In", "3 ms", "other device"}}),
         {"Loop check: what goes to Out comes back from In | A cable or thru chain links them"}},
        {event({.time = 0, .kind = "ECHO_TEST_DONE", .fields = {"2.0 s"}}), {}},
        {event({.time = 0, .kind = "ECHO_TEST_DONE", .fields = {"2.0 s", "0 loops"}}),
         {"Loop check: no device sends MIDI back (2.0 s)"}},
        {event({.time = 0, .kind = "USB_SPEED", .fields = {"Disk", "5 Gbps"}}), {}},
        {event({.time = 0, .kind = "USB_SPEED", .fields = {"Disk", "5 Gbps", "480 Mbps"}}),
         {"Disk changed speed: 5 Gbps to 480 Mbps"}},
        {event({.time = 0, .kind = "JOIN", .fields = {"usb 1 bridge"}}), {}},
        {event({.time = 0, .kind = "JOIN", .fields = {"usb x bridge"}}), {"usb x bridge connected"}},
        {event({.time = 0, .kind = "JOIN", .fields = {"usb 9"}}), {}},
        {event({.time = 0, .kind = "JOIN", .fields = {"RTL9"}}), {}},
        {event({.time = 0, .kind = "JOIN", .fields = {"RTL:"}}), {"RTL: connected"}},
        {event({.time = 0, .kind = "JOIN", .fields = {"Office LAN"}}), {}},
        {event({.time = 0, .kind = "JOIN", .fields = {"Office LANx"}}), {"Office LANx connected"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(edge::lines({c.event}), c.lines) << c.event.kind << " " << c.event.fields.size();
}

// An event without a partner counts as missed only when it is at least one window from both ends
// of the range. Closer than that, its partner may lie outside: for an event at from + 2.999 it
// could be at from - 0.001, so nothing is reported, while from + 3 is.
TEST(ParityEdges, PairingWindowRangeAndEdges) {
    const double from = edge::kNow;
    const double to = from + 200;
    const double t = from + 100;
    auto join = [](double time, Source source) {
        return event({.time = time,
                      .source = source,
                      .kind = "JOIN",
                      .fields = {"Keys", "0x00100000", "Bus", "1234:5678", "0x1"}});
    };
    const auto logger = Source::hubTrail;
    const auto recorder = Source::recorder;
    struct Case {
        const char* name;
        std::vector<Event> events;
        std::int64_t matched;
        std::size_t recorderMissed;  // the agent's events without a partner, listed
        std::size_t loggerMissed;
    };
    // Both ends belong to the range, so the pairs at from and at to match. An event a millisecond
    // outside is ignored even as a partner: from - 0.001 and from + 1 are close enough to pair,
    // yet nothing matches, and the one inside falls in the margin and is not missed either.
    const Case cases[] = {
        {"exactly the window apart", {join(t, logger), join(t + 3, recorder)}, 1, 0, 0},
        {"the window and a millisecond", {join(t, logger), join(t + 3.001, recorder)}, 0, 1, 1},
        {"the window before", {join(t, logger), join(t - 3, recorder)}, 1, 0, 0},
        {"at the range's start, unpaired", {join(from, logger)}, 0, 0, 0},
        {"a window after the start, unpaired", {join(from + 3, logger)}, 0, 1, 0},
        {"just inside the start's window", {join(from + 2.999, logger)}, 0, 0, 0},
        {"a window before the end, unpaired", {join(to - 3, recorder)}, 0, 0, 1},
        {"just inside the end's window", {join(to - 2.999, recorder)}, 0, 0, 0},
        {"before the range", {join(from - 0.001, logger), join(from + 1, recorder)}, 0, 0, 0},
        {"at the range's edges, paired",
         {join(from, logger), join(from, recorder), join(to, logger), join(to, recorder)},
         2,
         0,
         0},
        {"after the range", {join(to + 0.001, logger), join(to - 1, recorder)}, 0, 0, 0},
    };
    for (const auto& c : cases) {
        auto report = Parity::compare(c.events, from, to, 3, LogTime::named("UTC"));
        auto row = std::find_if(report.rows.begin(), report.rows.end(),
                                [](const auto& r) { return r.kind == "JOIN"; });
        ASSERT_NE(row, report.rows.end());
        EXPECT_EQ(row->matched, c.matched) << c.name;
        // onlyLogger holds what the logger saw alone, hence the recorder's misses, and
        // onlyRecorder the reverse.
        EXPECT_EQ(row->onlyLogger.size(), c.recorderMissed) << c.name;
        EXPECT_EQ(row->onlyRecorder.size(), c.loggerMissed) << c.name;
    }
}

// Load lines and overloads are totalled rather than paired, and their ranges differ. A load counts
// right up to both ends, while an overload must lie at least one window inside. An overload line
// adds the count in its field, here 4, and not 1.
TEST(ParityEdges, CountsAndListings) {
    const double from = edge::kNow;
    const double to = from + 200;
    auto load = [](double time, Source source) {
        return event({.time = time, .source = source, .kind = "LOAD", .fields = {"1"}});
    };
    auto overload = [](double time) {
        return event({.time = time, .kind = "AUDIO_OVERLOAD", .fields = {"4"}});
    };
    struct Case {
        const char* name;
        std::vector<Event> events;
        std::pair<std::int64_t, std::int64_t> loads;
        std::int64_t loggerOverloads;
    };
    const Case cases[] = {
        {"loads at both ends", {load(from, Source::hubTrail), load(to, Source::recorder)}, {1, 1}, 0},
        {"loads just outside",
         {load(from - 0.001, Source::hubTrail), load(to + 0.001, Source::recorder)},
         {0, 0},
         0},
        {"overload a window in", {overload(from + 3)}, {0, 0}, 4},
        {"overload inside the window", {overload(from + 2.999)}, {0, 0}, 0},
        {"overload a window before the end", {overload(to - 3)}, {0, 0}, 4},
    };
    for (const auto& c : cases) {
        auto report = Parity::compare(c.events, from, to, 3, LogTime::named("UTC"));
        EXPECT_EQ(report.loadLines, c.loads) << c.name;
        EXPECT_EQ(report.overloadTotals.first, c.loggerOverloads) << c.name;
    }

    // Misses are listed up to five a row, each with the time of day and the first two fields.
    struct Listing {
        int misses;
        std::size_t listed;
    };
    const Listing listings[] = {{4, 4}, {5, 5}, {6, 5}};
    for (const auto& l : listings) {
        std::vector<Event> events;
        // The misses start 10 s into the range and end long before it closes, so the 3 s margin
        // hides none of them.
        for (int i = 0; i < l.misses; ++i)
            events.push_back(event({.time = from + 10 + i,
                                    .source = Source::recorder,
                                    .kind = "SLEEP",
                                    .fields = {"a", "b", "c"}}));
        auto text = Parity::compare(events, from, to, 3, LogTime::named("UTC")).text(LogTime::named("UTC"));
        std::size_t listed = 0;
        for (auto at = text.find("logger missed:   "); at != std::string::npos;
             at = text.find("logger missed:   ", at + 1))
            ++listed;
        EXPECT_EQ(listed, l.listed) << l.misses;
        // kNow falls at 22:13:20 UTC, so the first miss, 10 s later, is listed as 22:13:30. Only a
        // and b follow the kind; c is left out.
        EXPECT_NE(text.find("  logger missed:   22:13:30 SLEEP a b\n"), std::string::npos) << text;
    }
}

// voice splits a packet into complete channel messages and puts the status byte in front where the
// sender left it out. running is the status still in force from before; 0 means there is none, so
// data bytes alone then yield nothing.
TEST(MIDIEchoEdges, VoiceStatusBytes) {
    struct Case {
        std::vector<std::uint8_t> in;
        std::uint8_t running;
        std::vector<std::vector<std::uint8_t>> out;
    };
    // A system message such as 0xF1, 0xF7 or a SysEx cancels the running status, so the 3C 64
    // behind it is lost, whereas the clock byte 0xF8 may fall between messages and leaves it in
    // force. Statuses 0xC0 to 0xDF take one data byte and the other channel messages two; a
    // message cut short at the end of the packet is dropped.
    const Case cases[] = {
        {edge::bytes({0x80, 0x3C, 0x00}), 0, {edge::bytes({0x80, 0x3C, 0x00})}},
        {edge::bytes({0x7F, 0x01}), 0, {}},
        {edge::bytes({0x7F, 0x01}), 0x90, {edge::bytes({0x90, 0x7F, 0x01})}},
        {edge::bytes({0xEF, 0x00, 0x40}), 0, {edge::bytes({0xEF, 0x00, 0x40})}},
        {edge::bytes({0xF1, 0x3C, 0x64}), 0x90, {}},
        {edge::bytes({0xF7, 0x3C, 0x64}), 0x90, {}},
        {edge::bytes({0xF8, 0x3C, 0x64}), 0x90, {edge::bytes({0x90, 0x3C, 0x64})}},
        {edge::bytes({0xF0, 0x01, 0xF7, 0x3C, 0x64}), 0x90, {}},
        {edge::bytes({0xBF, 0x10, 0x20}), 0, {edge::bytes({0xBF, 0x10, 0x20})}},
        {edge::bytes({0xC0, 0x10}), 0, {edge::bytes({0xC0, 0x10})}},
        {edge::bytes({0xDF, 0x10}), 0, {edge::bytes({0xDF, 0x10})}},
        {edge::bytes({0xE0, 0x10, 0x20}), 0, {edge::bytes({0xE0, 0x10, 0x20})}},
        {edge::bytes({0x90, 0x3C}), 0, {}},
        {edge::bytes({0xC0}), 0, {}},
    };
    for (const auto& c : cases) {
        // A fresh copy for each case, so a status left by one packet cannot carry over into the
        // next.
        std::uint8_t running = c.running;
        EXPECT_EQ(MIDIEcho::voice(c.in, running), c.out) << int(c.in[0]) << " after " << int(c.running);
    }
}

// Counting takes channel messages only, 0x80 to 0xEF. Among control changes, controller 119 is the
// last to count: MIDI reserves 120 to 127 for channel mode messages such as All Notes Off.
TEST(MIDIEchoEdges, WhatFeedCounts) {
    struct Case {
        std::vector<std::uint8_t> message;
        std::int64_t counted;
    };
    const Case cases[] = {
        {edge::bytes({0xB0, 119, 0}), 1}, {edge::bytes({0xB0, 120, 0}), 0}, {edge::bytes({0x80, 60, 0}), 1},
        {edge::bytes({0x7F, 60, 0}), 0},  {edge::bytes({0xEF, 0, 64}), 1},  {edge::bytes({0xF0, 60, 0}), 0},
    };
    for (const auto& c : cases) {
        EchoWatch watch;
        watch.feed("A", c.message, 1000);
        EXPECT_EQ(watch.total("A", 1000), c.counted) << int(c.message[0]) << " " << int(c.message[1]);
    }
}

// Counts of the seconds strictly after (now − span), whole seconds.
TEST(MIDIEchoEdges, TotalCountsTheSecondsAfterTheSpan) {
    struct Case {
        double now;
        std::int64_t total;
    };
    // The feed at 1000.5 falls in second 1000. At 1059.999 the clock is in second 1059 and the
    // seconds after 999 count, so it is included; at 1060 only those after 1000 do, and the whole
    // second drops out at once.
    const Case cases[] = {{1059.999, 1}, {1060.0, 0}, {1060.999, 0}, {1000.5, 1}};
    for (const auto& c : cases) {
        EchoWatch watch;
        watch.feed("A", edge::bytes({0x90, 60, 100}), 1000.5);
        EXPECT_EQ(watch.total("A", c.now), c.total) << c.now;
    }
    // A source's counts are cut back to one span of seconds once they hold more than span + 5 seconds.
    struct Trim {
        int seconds;
        std::int64_t early;  // total as seen from second 30
    };
    // The notes fill one second each from 1000 on. With 65 seconds nothing is cut yet. The 66th
    // passes the limit and leaves only 1006 to 1065, which is 60.
    const Trim trims[] = {{65, 65}, {66, 60}};
    for (const auto& c : trims) {
        EchoWatch watch;
        for (int s = 0; s < c.seconds; ++s) watch.feed("A", edge::bytes({0x90, s % 100, 100}), 1000.0 + s);
        // Asks from 1030, in the past, because seconds later than the given time are counted too.
        // Asked at the newest second, both cases would give 60 and the trim would not show.
        EXPECT_EQ(watch.total("A", 1030), c.early) << c.seconds;
    }
}

TEST(MIDIEchoEdges, EchoWindowShareAndMedian) {
    // A note heard again on another source within `window` is a match.
    struct WindowCase {
        double later;
        std::size_t findings;
    };
    // 0.0625 is a power of two, so 1000 + 0.0625 holds it without rounding and the case lies
    // exactly on the window. A decimal such as 0.05 could fall on either side.
    const WindowCase windowCases[] = {{0.0625, 1}, {0.0626, 0}, {0.0624, 1}};
    for (const auto& c : windowCases) {
        EchoWatch watch;
        watch.window = 0.0625;
        watch.minMatches = 1;
        watch.feed("A", edge::bytes({0x90, 60, 100}), 1000);
        EXPECT_EQ(watch.feed("B", edge::bytes({0x90, 60, 100}), 1000 + c.later).size(), c.findings)
            << c.later;
    }

    // An echo needs `minMatches` matches that are at least `minShare` of what the first source sent.
    struct ShareCase {
        int unechoed;
        int echoed;
        int findings;
    };
    // Seven matches are one short of the default eight. With 6 notes unechoed and 9 echoed the
    // share is 9 / 15 = 0.6 and passes; one more unechoed note makes it 9 / 16 = 0.5625 and fails.
    const ShareCase shareCases[] = {{0, 7, 0}, {0, 8, 1}, {6, 9, 1}, {7, 9, 0}};
    for (const auto& c : shareCases) {
        EchoWatch watch;
        double t = 1000;
        // Each source plays a note number once at most, so an echo has one possible origin and no
        // repeats build up into a burst.
        int note = 0;
        for (int i = 0; i < c.unechoed; ++i, t += 0.1) watch.feed("A", edge::bytes({0x90, note++, 100}), t);
        int findings = 0;
        for (int i = 0; i < c.echoed; ++i, t += 0.1) {
            watch.feed("A", edge::bytes({0x90, note, 100}), t);
            findings += static_cast<int>(watch.feed("B", edge::bytes({0x90, note++, 100}), t + 0.005).size());
        }
        EXPECT_EQ(findings, c.findings) << c.unechoed << "+" << c.echoed;
    }

    // When the other direction matches at least half as often, neither source is named.
    struct ReverseCase {
        int reverse;
        std::size_t findings;
    };
    // One match from B to A against two from A to B is exactly half, which is enough to withhold
    // the finding.
    const ReverseCase reverseCases[] = {{0, 1}, {1, 0}};
    for (const auto& c : reverseCases) {
        EchoWatch watch;
        watch.minMatches = 2;
        std::size_t findings = 0;
        if (c.reverse) {
            watch.feed("B", edge::bytes({0x90, 10, 100}), 1000);
            watch.feed("A", edge::bytes({0x90, 10, 100}), 1000.005);
        }
        for (int i = 0; i < 2; ++i) {
            const double t = 1001 + i;
            watch.feed("A", edge::bytes({0x90, 60 + i, 100}), t);
            findings += watch.feed("B", edge::bytes({0x90, 60 + i, 100}), t + 0.005).size();
        }
        EXPECT_EQ(findings, c.findings) << c.reverse;
    }

    // The delay is the upper median; the channel counts as changed when more than half the matches changed
    // it.
    struct MedianCase {
        int changedChannels;
        std::int64_t delayMs;
        bool channelChanged;
    };
    // With delays of 5 and 7 ms the upper of the two middle values is 7. One changed channel out
    // of two is exactly half and does not count as changed; two of two does.
    const MedianCase medianCases[] = {{0, 7, false}, {1, 7, false}, {2, 7, true}};
    for (const auto& c : medianCases) {
        EchoWatch watch;
        watch.minMatches = 2;
        const double delays[] = {0.005, 0.007};
        std::vector<EchoWatch::Finding> found;
        for (int i = 0; i < 2; ++i) {
            const double t = 1000 + i;
            watch.feed("A", edge::bytes({0x90, 60 + i, 100}), t);
            const int status = i < c.changedChannels ? 0x91 : 0x90;
            // Only the last result is kept: the first round has a single match, below minMatches,
            // so the finding comes with the second.
            found = watch.feed("B", edge::bytes({status, 60 + i, 100}), t + delays[i]);
        }
        ASSERT_EQ(found.size(), 1u) << c.changedChannels;
        EXPECT_EQ(found[0].delayMs, c.delayMs);
        EXPECT_EQ(found[0].channelChanged, c.channelChanged) << c.changedChannels;
    }
}

TEST(MIDIEchoEdges, BurstsAndQuietPeriod) {
    // `burstCount` equal note-ons within `burstWithin` make a burst.
    struct BurstCase {
        int notes;
        double step;
        std::size_t findings;
    };
    // Five notes span four steps: 4 * 0.015625 is exactly 0.0625 and passes, 4 * 0.015650 is
    // 0.0626 and too long. The first step is a power of two, so its sums carry no rounding error.
    const BurstCase burstCases[] = {{5, 0.015625, 1}, {4, 0.015625, 0}, {5, 0.015650, 0}};
    for (const auto& c : burstCases) {
        EchoWatch watch;
        watch.burstWithin = 0.0625;
        std::size_t findings = 0;
        for (int i = 0; i < c.notes; ++i)
            findings += watch.feed("A", edge::bytes({0x90, 60, 100}), 1000 + i * c.step).size();
        EXPECT_EQ(findings, c.findings) << c.notes << " " << c.step;
    }
    // A finding is told again only once `quiet` seconds have passed.
    struct QuietCase {
        double later;
        std::size_t findings;
    };
    // The period includes its end: at 600 s the finding is still held back and at 600.001 it is
    // told again.
    const QuietCase quietCases[] = {{600, 0}, {600.001, 1}, {599.999, 0}};
    for (const auto& c : quietCases) {
        EchoWatch watch;
        // Every note-on is now a burst by itself, so the second feed would report if the quiet
        // period did not stop it.
        watch.burstCount = 1;
        ASSERT_EQ(watch.feed("A", edge::bytes({0x90, 60, 100}), 1000).size(), 1u);
        EXPECT_EQ(watch.feed("A", edge::bytes({0x90, 60, 100}), 1000 + c.later).size(), c.findings)
            << c.later;
    }
}

// A tag needs all eight bytes. Seven with the right start must give nothing rather than be read
// past the end, and a stray byte in front only moves the tag along.
TEST(EchoTestEdges, TagScanLengths) {
    struct Case {
        std::vector<std::uint8_t> in;
        std::vector<EchoTest::Found> found;
    };
    const Case cases[] = {
        {edge::bytes({0xF0, 0x7D, 0x52, 0x54, 0x01, 0x02, 0x03}), {}},
        {edge::bytes({0xF0, 0x7D, 0x52, 0x54, 0x01, 0x02, 0x03, 0xF7}), {{130, 3}}},
        {edge::bytes({0x00, 0xF0, 0x7D, 0x52, 0x54, 0x01, 0x02, 0x03, 0xF7}), {{130, 3}}},
        {edge::bytes({0xF0, 0x7D, 0x52, 0x54, 0x7F, 0x7F, 0x7F, 0xF7}), {{16383, 127}}},
    };
    for (const auto& c : cases) EXPECT_EQ(EchoTest::tags(c.in), c.found) << c.in.size();
    // 16383 and 127 fill all 14 and 7 bits. One more of each wraps to zero, so runs that lie 16384
    // apart carry the same tag.
    auto top = EchoTest::tag(16383, 127);
    EXPECT_EQ(std::vector<std::uint8_t>(top.begin(), top.end()),
              edge::bytes({0xF0, 0x7D, 0x52, 0x54, 0x7F, 0x7F, 0x7F, 0xF7}));
    auto wrapped = EchoTest::tag(16384, 128);
    EXPECT_EQ(std::vector<std::uint8_t>(wrapped.begin(), wrapped.end()),
              edge::bytes({0xF0, 0x7D, 0x52, 0x54, 0, 0, 0, 0xF7}));
}

// Ages decide how firmly a new port is blamed on someone. Up to 10 s a session is the likely
// cause, and after that only a possible one. Up to 60 s Logic is taken to be loading its plugins,
// and after that a single plugin is the likely cause.
TEST(PortCauseEdges, AgesAndLimits) {
    const double now = edge::kNow;
    const PortCause::Change program{"Zq", "virtual (app port)"};
    auto session = [](std::int64_t youngest) {
        return PortCause::Session{"S", youngest, " foo", {"foo[1] 3s"}};
    };
    struct Case {
        const char* name;
        std::vector<PortCause::Session> sessions;
        std::optional<std::int64_t> logicRunningSecs;
        std::vector<std::string> who;
    };
    const Case cases[] = {
        {"session 10 s young", {session(10)}, std::nullopt, {"S (likely)"}},
        {"session 11 s old", {session(11)}, std::nullopt, {"S (possible)"}},
        {"Logic running 60 s", {}, 60, {"Logic loading its plugins"}},
        {"Logic running 61 s", {}, 61, {"a plugin in Logic (likely)"}},
    };
    for (const auto& c : cases) {
        // attribute remembers the owners it finds, so a memory carried over between cases could
        // answer in place of the age.
        PortCause::Memory memory;
        auto lines =
            PortCause::attribute({program}, PortCause::Context{now, c.sessions, c.logicRunningSecs}, memory);
        ASSERT_EQ(lines.size(), 1u) << c.name;
        EXPECT_EQ(lines[0].who, c.who) << c.name;
    }

    // A port takes the owner of a port of its family attributed at most ten seconds before.
    struct FamilyCase {
        double before;
        bool sibling;
    };
    const FamilyCase familyCases[] = {{10, true}, {10.001, false}, {9.5, true}};
    for (const auto& c : familyCases) {
        PortCause::Memory memory;
        // Port 1 and Port 2 differ only in their number and so belong to one family. With no
        // session and no Logic in the context, a sibling is the only way to an owner, and the case
        // past the limit ends as Unknown.
        memory.owners["Foo Synth Port 1"] = {"You", "W", now - c.before};
        auto lines = PortCause::attribute({{"Foo Synth Port 2", "virtual (app port)"}},
                                          PortCause::Context{now, {}, {}}, memory);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].cls, c.sibling ? "You" : "Unknown") << c.before;
        if (c.sibling) {
            // The age is rounded to whole seconds, half up: 9.5 + 0.5 is cut to 10, so both
            // sibling cases read 10 s earlier.
            EXPECT_EQ(lines[0].evidence,
                      std::vector<std::string>{"same app as Foo Synth Port 1, tagged " +
                                               std::to_string(static_cast<long long>(c.before + 0.5)) +
                                               " s earlier"});
        }
    }

    // The memory is emptied once a burst leaves more than 500 owners in it.
    struct MemoryCase {
        int before;
        std::size_t after;
    };
    // The new port adds one owner: 499 becomes 500 and stays, 500 becomes 501 and everything goes,
    // the new entry included. The old entries carry time 0 and still survive the first case, so
    // their number matters here and not their age.
    const MemoryCase memoryCases[] = {{499, 500}, {500, 0}};
    for (const auto& c : memoryCases) {
        PortCause::Memory memory;
        for (int i = 0; i < c.before; ++i) memory.owners["p" + std::to_string(i)] = {"You", "W", 0};
        PortCause::attribute({{"Logic Pro Virtual Out", "virtual (app port)"}},
                             PortCause::Context{now, {}, 5}, memory);
        EXPECT_EQ(memory.owners.size(), c.after) << c.before;
    }
}

TEST(PortCauseEdges, FieldLimitsAndWords) {
    struct Case {
        std::size_t ports;
        std::size_t evidenceChars;
        std::string portsField;
        std::size_t evidenceLength;
    };
    // Eight port names are written out and the rest become a count, so a ninth reads +1. Evidence
    // of 400 characters passes whole; at 401 the result is 403 bytes, so a shortened field may be
    // slightly longer than the limit.
    const Case cases[] = {
        {8, 400, "p0, p1, p2, p3, p4, p5, p6, p7", 400},
        {9, 401, "p0, p1, p2, p3, p4, p5, p6, p7 +1", 403},
        {7, 399, "p0, p1, p2, p3, p4, p5, p6", 399},
    };
    for (const auto& c : cases) {
        PortCause::Line line{"You", {"W"}, {}, {std::string(c.evidenceChars, 'e')}};
        for (std::size_t i = 0; i < c.ports; ++i) line.ports.push_back("p" + std::to_string(i));
        auto fields = line.fields();
        ASSERT_EQ(fields.size(), 4u);
        EXPECT_EQ(fields[2], c.portsField) << c.ports;
        EXPECT_EQ(fields[3].size(), c.evidenceLength) << c.evidenceChars;
    }
    // Both words are in the session's text, so only their length parts them: three letters are too
    // short to name an owner, four are enough. Letter case is ignored.
    const std::vector<PortCause::Session> sessions = {{"S", 100, " abc abcd", {}}};
    EXPECT_EQ(PortCause::nameMatch("Abc", sessions), std::nullopt);
    EXPECT_EQ(PortCause::nameMatch("Abcd", sessions), "S");
    EXPECT_EQ(PortCause::family("Foo Synth"), std::nullopt);
    EXPECT_EQ(PortCause::family("Foo Synth Port"), "foo synth");
}

// The major version decides how much memory matters. USB 1 means 12 Mbps whatever was remembered.
// USB 2 covers slow and fast devices alike, so only a speed seen less than 30 days ago can answer.
// USB 3 promises at least 5 Gbps, and memory takes over only when it is faster, so 5 Gbps seen
// still names the version as the source.
TEST(USBEdges, RatedSpeedByVersionAndAge) {
    const double now = edge::kNow;
    struct Case {
        const char* name;
        int bcd;
        std::optional<std::pair<int, double>> remembered;  // speed, seconds ago
        std::optional<int> speed;
        RatedSpeed::Source source;
    };
    const Case cases[] = {
        {"no version", 0x0000, std::nullopt, std::nullopt, RatedSpeed::Source::unknown},
        {"lowest USB 1", 0x0001, std::nullopt, 1, RatedSpeed::Source::usbVersion},
        {"highest USB 1", 0x01FF, std::pair{2, 10.0}, 1, RatedSpeed::Source::usbVersion},
        {"USB 2.0", 0x0200, std::nullopt, std::nullopt, RatedSpeed::Source::unknown},
        {"highest USB 2 without memory", 0x02FF, std::nullopt, std::nullopt, RatedSpeed::Source::unknown},
        {"highest USB 2", 0x02FF, std::pair{4, 10.0}, 4, RatedSpeed::Source::fastestSeen},
        {"USB 3.0", 0x0300, std::nullopt, 3, RatedSpeed::Source::usbVersion},
        {"USB 3 seen at 10 Gbps", 0x0300, std::pair{4, 10.0}, 4, RatedSpeed::Source::fastestSeen},
        {"USB 3 seen at 5 Gbps", 0x0300, std::pair{3, 10.0}, 3, RatedSpeed::Source::usbVersion},
        {"USB 2 seen just under 30 days ago", 0x0200, std::pair{2, edge::kDays30 - 0.001}, 2,
         RatedSpeed::Source::fastestSeen},
        {"USB 2 seen 30 days ago", 0x0200, std::pair{2, edge::kDays30}, std::nullopt,
         RatedSpeed::Source::unknown},
    };
    for (const auto& c : cases) {
        auto d = edge::device("Box", c.bcd, 1, 0x01100000);
        USBMemory memory;
        if (c.remembered) memory.best[d.key()] = {c.remembered->first, "Box", now - c.remembered->second};
        auto rated = USBSpecs{}.rated(d, memory, now);
        EXPECT_EQ(rated.speed, c.speed) << c.name;
        EXPECT_EQ(rated.source, c.source) << c.name;
    }
}

// The whole list of findings is compared, so a second, unwanted finding fails as well. A speed
// equal to the spec or to the remembered best is no finding, and a memory 30 days old is not
// compared against at all.
TEST(USBEdges, FindingsAtTheirLimits) {
    const double now = edge::kNow;
    using Kind = USBFinding::Kind;
    struct Case {
        const char* name;
        USBDevice device;
        std::optional<int> specSpeed;
        std::optional<std::pair<int, double>> remembered;  // best speed, seconds ago
        std::optional<std::pair<int, double>> port;        // port best speed, seconds ago
        std::vector<Kind> kinds;
    };
    // The dock's rule looks at the port's best and not at the device's: at 480 Mbps it reports
    // only if the port carried 5 Gbps or more within 30 days. A dock at 5 Gbps on a port that once
    // reached 10 is slower than before, but USB 3 is not lost, so nothing is said.
    const Case cases[] = {
        {"USB 3 at 480 Mbps", edge::device("Box", 0x0300, 2, 0x01100000), {}, {}, {}, {Kind::heldBack}},
        {"USB 3 at 5 Gbps", edge::device("Box", 0x0300, 3, 0x01100000), {}, {}, {}, {}},
        {"USB 2 at 480 Mbps", edge::device("Box", 0x02FF, 2, 0x01100000), {}, {}, {}, {}},
        {"below its spec", edge::device("Box", 0x0200, 1, 0x01100000), 2, {}, {}, {Kind::belowSpec}},
        {"at its spec", edge::device("Box", 0x0200, 2, 0x01100000), 2, {}, {}, {}},
        {"slower than just under 30 days ago",
         edge::device("Box", 0x0200, 1, 0x01100000),
         {},
         std::pair{2, edge::kDays30 - 0.001},
         {},
         {Kind::slowerThanBefore}},
        {"slower than 30 days ago",
         edge::device("Box", 0x0200, 1, 0x01100000),
         {},
         std::pair{2, edge::kDays30},
         {},
         {}},
        {"as fast as before", edge::device("Box", 0x0200, 2, 0x01100000), {}, std::pair{2, 10.0}, {}, {}},
        {"dock lost 5 Gbps",
         edge::device("Studio Dock", 0x0200, 2, 0x02100000),
         {},
         {},
         std::pair{3, 10.0},
         {Kind::portLostUSB3}},
        {"dock never had more than 480 Mbps",
         edge::device("Studio Dock", 0x0200, 2, 0x02100000),
         {},
         {},
         std::pair{2, 10.0},
         {}},
        {"dock still at 5 Gbps",
         edge::device("Studio Dock", 0x0200, 3, 0x02100000),
         {},
         {},
         std::pair{4, 10.0},
         {}},
        {"dock's memory 30 days old",
         edge::device("Studio Dock", 0x0200, 2, 0x02100000),
         {},
         {},
         std::pair{3, edge::kDays30},
         {}},
    };
    for (const auto& c : cases) {
        USBMemory memory;
        if (c.remembered)
            memory.best[c.device.key()] = {c.remembered->first, c.device.name, now - c.remembered->second};
        // Port memory is keyed by the controller number as text, device memory by the device's own
        // key.
        if (c.port)
            memory.portBest[std::to_string(c.device.controller())] = {c.port->first, c.device.name,
                                                                      now - c.port->second};
        USBSpecs specs;
        if (c.specSpeed) {
            USBSpecs::Entry entry;
            entry.vendor = c.device.vendor;
            entry.product = c.device.product;
            entry.name = "Box";
            entry.source = "manual";
            entry.speed = c.specSpeed;
            specs.entries.push_back(entry);
        }
        std::vector<Kind> kinds;
        for (const auto& finding : USBSpeedCheck::findings(USBMap({c.device}), memory, now, specs))
            kinds.push_back(finding.kind);
        EXPECT_EQ(kinds, c.kinds) << c.name;
    }
}

// A slower look leaves a fresh best alone, its time included, so it cannot prolong the fast
// entry's life. An equal speed renews the time, and an entry that has reached 30 days gives way to
// the slower speed.
TEST(USBEdges, LearningKeepsAFreshFasterBest) {
    const double now = edge::kNow;
    struct Case {
        double bestAge;
        int bestSpeed;
        int keptSpeed;
        bool renewed;  // the entry now carries this look's time
    };
    const Case cases[] = {
        {edge::kDays30 - 0.001, 2, 2, false},
        {edge::kDays30, 2, 1, true},
        {10, 1, 1, true},
    };
    for (const auto& c : cases) {
        auto d = edge::device("Box", 0x0200, 1, 0x01100000);
        USBMemory memory;
        memory.best[d.key()] = {c.bestSpeed, "Box", now - c.bestAge};
        // Location 0x01100000 lies on controller 1, hence this key. The port's best must follow
        // the same rule as the device's.
        memory.portBest["1"] = {c.bestSpeed, "Mac USB port 1", now - c.bestAge};
        memory.learn(USBMap({d}), now);
        EXPECT_EQ(memory.best.at(d.key()).speed, c.keptSpeed) << c.bestAge;
        EXPECT_EQ(memory.portBest.at("1").speed, c.keptSpeed) << c.bestAge;
        EXPECT_EQ(memory.best.at(d.key()).seen == now, c.renewed) << c.bestAge;
        EXPECT_EQ(memory.portBest.at("1").seen == now, c.renewed) << c.bestAge;
    }
}

TEST(USBEdges, SpeedTextsParentsAndSlowRows) {
    struct SpeedCase {
        int code;
        const char* text;
    };
    // Codes outside 0 to 5 must give a question mark rather than index past the known speeds.
    const SpeedCase speeds[] = {{-1, "?"}, {0, "1.5 Mbps"}, {5, "20 Gbps"}, {6, "?"}};
    for (const auto& c : speeds) EXPECT_EQ(USBSpeed::shortText(c.code), c.text) << c.code;

    struct ParentCase {
        std::uint32_t location;
        std::optional<std::uint32_t> parent;
    };
    // Below the top byte each hex digit is a port on the way to the device, so the parent is found
    // by clearing the last digit that is not zero: 0x14110000 gives 0x14100000. With one digit
    // left, the device hangs directly off the controller and has no parent.
    const ParentCase parents[] = {
        {0x14000000, std::nullopt},
        {0x14100000, std::nullopt},
        {0x14110000, 0x14100000},
        {0x14111111, 0x14111110},
    };
    for (const auto& c : parents)
        EXPECT_EQ(edge::device("d", 0x0200, 2, c.location).parentLocation(), c.parent)
            << std::hex << c.location;

    // A USB 1.1 device rated 12 Mbps is slow below that speed only.
    struct RowCase {
        int speed;
        bool slowed;
    };
    // Version 0x0110 rates the device at code 1. Code 0 is below that and slow; code 2 is above it
    // and must not be flagged merely for being different.
    const RowCase rows[] = {{0, true}, {1, false}, {2, false}};
    for (const auto& c : rows) {
        auto d = edge::device("Old", 0x0110, c.speed, 0x01100000);
        auto built = USBMapRow::build(USBMap({d}), USBMemory{}, USBSpecs{}, {}, edge::kNow, false);
        // One device gives two rows and its own is the second; the size is checked first so that
        // built[1] exists.
        ASSERT_EQ(built.size(), 2u);
        EXPECT_EQ(built[1].slowed, c.slowed) << c.speed;
    }
}
