/*
 * Checks how a snapshot of the machine and a list of recent events are turned into status cards.
 * Helpers build a quiet default snapshot and add a recent load line, so that each test changes
 * just what its card depends on; the resulting cards are then picked by title or by position. Many
 * rows sit exactly on the edge of a time window or one second past it. The last tests cover the
 * ranking of card levels and events with missing fields or extreme times.
 */
#include <gtest/gtest.h>

#include "Quaylamp.hpp"
#include "Support/Events.hpp"

namespace quaylampTests {

using namespace roomtrace;
using roomtrace::test::event;
using Level = Card::Level;

namespace {

// Event times are written as now minus an age in seconds, so the age in a row can be compared
// directly with the "min ago" in its text.
constexpr double now = 1'700'000'000;
using Fields = std::vector<std::string>;

// Logic has been open for 10 minutes unless a test says otherwise. Passing std::nullopt means
// Logic is closed.
Quaylamp::Live live(std::optional<double> logic = now - 600) {
    return Quaylamp::Live{now, true, logic, false, std::nullopt, "Open Stagewarden once.", false};
}
// A load line a minute ago keeps the recorder card quiet in the tests of other cards.
std::vector<Event> with(std::vector<Event> events) {
    // The load line goes to the front even when the other events are older, so these lists are not
    // in time order and the expected cards hold regardless.
    events.insert(events.begin(), event({.time = now - 60, .kind = "LOAD", .fields = {"1.0"}}));
    return events;
}

// Returns an empty optional for a missing card, so a test can compare with std::nullopt to show
// that no card was made.
std::optional<Card> card(const Quaylamp& lamp, const std::string& title) {
    for (const auto& c : lamp.cards) {
        if (c.title == title) return c;
    }
    return std::nullopt;
}

// Keeps the order of the cards, since the tests check that as well as which cards exist.
std::vector<std::string> titles(const Quaylamp& lamp) {
    std::vector<std::string> out;
    for (const auto& c : lamp.cards) out.push_back(c.title);
    return out;
}

}  // namespace

TEST(Quaylamp, RecorderCard) {
    // 180 s without an event is still fine and 181 s is not. Times are cut to whole minutes, so
    // 181 s reads as 3 min and 7500 s as 2 h 5 min. In the last row the ControlCore event is not
    // taken as a sign from the recorder, hence "never", yet with no recorder event at all the card
    // stays ok.
    struct Case {
        const char* name;
        Quaylamp::Live live;
        std::vector<Event> events;
        Card expected;
    } cases[] = {
        {"not running",
         Quaylamp::Live{now, false, {}, false, {}, "Open Stagewarden once.", false},
         {},
         {"Recorder", Level::bad, "Not running", "Nothing is being recorded. Open Stagewarden once."}},
        {"180 s is still recording",
         live(),
         {event({.time = now - 180, .kind = "LOAD"})},
         {"Recorder", Level::ok, "Recording", "Last event 3 min ago."}},
        {"181 s is quiet",
         live(),
         {event({.time = now - 181, .kind = "LOAD"})},
         {"Recorder", Level::warn, "Quiet",
          "Running, but nothing logged for 3 min. It logs load every minute, so this is unusual."}},
        {"hours quiet",
         live(),
         {event({.time = now - 7500, .kind = "LOAD"})},
         {"Recorder", Level::warn, "Quiet",
          "Running, but nothing logged for 2 h 5 min. It logs load every minute, so this is unusual."}},
        {"no agent event",
         live(),
         {Event(now - 5, Source::controlCore, "CC", {"x"})},
         {"Recorder", Level::ok, "Recording", "Last event never."}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Quaylamp::evaluate(c.live, c.events, {}).cards[0], c.expected) << c.name;

    // The later of the stored newest event and the events given counts.
    auto stored = live();
    // 1000 s is past the limit by itself, so "Recording" below can only come from the event 10 s
    // ago.
    stored.lastRecorderEvent = now - 1000;
    EXPECT_EQ(Quaylamp::evaluate(stored, {event({.time = now - 10, .kind = "LOAD"})}, {}).cards[0].headline,
              "Recording");
    // Here the stored time is the newer one: 1000 s gives 16 min, where the event's 2000 s would
    // give 33.
    EXPECT_EQ(Quaylamp::evaluate(stored, {event({.time = now - 2000, .kind = "LOAD"})}, {}).cards[0].detail,
              "Running, but nothing logged for 16 min. It logs load every minute, so this is unusual.");
    // Now the stored time alone keeps the card ok, and an age under a minute is shown in seconds.
    stored.lastRecorderEvent = now - 20;
    EXPECT_EQ(Quaylamp::evaluate(stored, {event({.time = now - 2000, .kind = "LOAD"})}, {}).cards[0].detail,
              "Last event 20 s ago.");
}

TEST(Quaylamp, AlwaysPresentCardsAndCS12) {
    auto closed = Quaylamp::evaluate(live(std::nullopt), with({}), {});
    // These three cards appear even with nothing to report. The others are added only when there
    // is a reason.
    EXPECT_EQ(titles(closed), (std::vector<std::string>{"Recorder", "Logic", "Audio"}));
    EXPECT_EQ(closed.cards[1], (Card{"Logic", Level::idle, "Closed", "Safe to install or update plugins."}));
    EXPECT_EQ(closed.cards[2], (Card{"Audio", Level::ok, "No overloads", "None in the last 10 min."}));
    EXPECT_EQ(Quaylamp::evaluate(live(), with({}), {}).cards[1],
              (Card{"Logic", Level::ok, "Open", "Started 10 min ago."}));

    auto owner = live();
    // Expecting the CS12 is enough to get its card, so its absence from USB becomes visible.
    // Without this flag a missing CS12 is not mentioned.
    owner.expectsCS12 = true;
    auto missing = Quaylamp::evaluate(owner, with({}), {});
    // The CS12 card goes between Logic and Audio, which moves Audio from index 2 to 3.
    EXPECT_EQ(titles(missing), (std::vector<std::string>{"Recorder", "Logic", "CS12", "Audio"}));
    EXPECT_EQ(missing.cards[2].headline, "Not on USB");

    auto attached = live();
    // Being on USB brings up the card too, without expectsCS12.
    attached.cs12OnUSB = true;
    // The register line is 590 s old, 10 s after Logic started, and shows as 9 min because the
    // minutes are cut.
    auto linked = Quaylamp::evaluate(
        attached, with({Event(now - 590, Source::controlCore, "CC_REGISTER", {"Registered Logic"})}), {});
    EXPECT_EQ(linked.cards[2].headline, "Connected to Logic");
    EXPECT_EQ(linked.cards[2].detail, "Connected 9 min ago. No reset since Logic started.");
}

TEST(Quaylamp, AudioCard) {
    // The first field is the count and the third the devices. The window is 600 s with its edge
    // included, so the 9 overloads at 601 s are left out and the headline is singular. A count
    // that is missing or is no number stands for one, while "0" adds nothing. Device fields are
    // compared as whole strings, so "Scarlett, Apollo" is listed once, after "Apollo", and an
    // empty one is skipped. A sum too large for 64 bits stays at the maximum.
    struct Case {
        const char* name;
        std::vector<Event> events;
        const char* headline;
        const char* detail;
    } cases[] = {
        {"counts add up",
         {event({.time = now - 300, .kind = "AUDIO_OVERLOAD", .fields = {"2"}}),
          event({.time = now - 100, .kind = "AUDIO_OVERLOAD", .fields = {"3"}})},
         "5 overloads in 10 min",
         "Last 1 min ago. Raise Logic's buffer or close what is using CPU."},
        {"zeros are none",
         {event({.time = now - 300, .kind = "AUDIO_OVERLOAD", .fields = {"0"}}),
          event({.time = now - 100, .kind = "AUDIO_OVERLOAD", .fields = {"0"}})},
         "No overloads",
         "None in the last 10 min."},
        {"unreadable count is one",
         {event({.time = now - 100, .kind = "AUDIO_OVERLOAD", .fields = {"many"}}),
          event({.time = now - 90, .kind = "AUDIO_OVERLOAD"})},
         "2 overloads in 10 min",
         "Last 1 min ago. Raise Logic's buffer or close what is using CPU."},
        {"one",
         {event({.time = now - 600, .kind = "AUDIO_OVERLOAD", .fields = {"1"}}),
          event({.time = now - 601, .kind = "AUDIO_OVERLOAD", .fields = {"9"}})},
         "1 overload in 10 min",
         "Last 10 min ago. Raise Logic's buffer or close what is using CPU."},
        {"devices once, sorted",
         {event({.time = now - 100, .kind = "AUDIO_OVERLOAD", .fields = {"1", "cpu", "Scarlett, Apollo"}}),
          event({.time = now - 50, .kind = "AUDIO_OVERLOAD", .fields = {"1", "", ""}}),
          event({.time = now - 40, .kind = "AUDIO_OVERLOAD", .fields = {"1", "cpu", "Apollo"}}),
          event({.time = now - 30, .kind = "AUDIO_OVERLOAD", .fields = {"1", "cpu", "Scarlett, Apollo"}})},
         "4 overloads in 10 min",
         "Last 30 s ago on Apollo, Scarlett, Apollo. Raise Logic's buffer or close what is using CPU."},
        {"huge counts saturate",
         {event({.time = now - 100, .kind = "AUDIO_OVERLOAD", .fields = {"9223372036854775807"}}),
          event({.time = now - 50, .kind = "AUDIO_OVERLOAD", .fields = {"9223372036854775807"}})},
         "9223372036854775807 overloads in 10 min",
         "Last 50 s ago. Raise Logic's buffer or close what is using CPU."},
        {"ControlCore lines do not count",
         {Event(now - 5, Source::controlCore, "AUDIO_OVERLOAD", {"4"})},
         "No overloads",
         "None in the last 10 min."},
    };
    for (const auto& c : cases) {
        auto audio = card(Quaylamp::evaluate(live(), with(c.events), {}), "Audio");
        // Stops the test before the lines below dereference a card that is not there.
        ASSERT_TRUE(audio) << c.name;
        EXPECT_EQ(audio->headline, c.headline) << c.name;
        EXPECT_EQ(audio->detail, c.detail) << c.name;
        // The level follows from the headline, so the rows do not carry it: any overload in the
        // window is bad and there is no warn step.
        EXPECT_EQ(audio->level, std::string(c.headline) == "No overloads" ? Level::ok : Level::bad) << c.name;
    }
}

TEST(Quaylamp, USBDropCard) {
    // Without a bus the event has the name as its single field, so these rows also cover drops
    // with too few fields. With a bus, that is the third field.
    auto leave = [](double ago, const char* name, const char* bus = nullptr) {
        return bus ? event({.time = now - ago, .kind = "LEAVE", .fields = {name, "1234:5678", bus}})
                   : event({.time = now - ago, .kind = "LEAVE", .fields = {name}});
    };
    // A device needs three drops within 3600 s, edge included: the Keys row with one at 3601 s has
    // two left and gets no card. JOIN lines are not counted. When the drops were on different
    // ports, the text names the newest, here "Bus 2 port 3" from 10 s ago. Several devices share
    // one card, sorted by count and then by name.
    struct Case {
        const char* name;
        std::vector<Event> events;
        std::optional<Card> expected;
    } cases[] = {
        {"a hub never counts",
         {leave(10, "USB3.0 Hub"), leave(20, "USB3.0 Hub"), leave(30, "USB3.0 Hub"), leave(40, "USB3.0 Hub")},
         std::nullopt},
        {"two drops are no card", {leave(10, "Keys"), leave(20, "Keys")}, std::nullopt},
        {"older than an hour", {leave(10, "Keys"), leave(20, "Keys"), leave(3601, "Keys")}, std::nullopt},
        {"one device",
         {leave(3600, "Keys", "Bus 1"), leave(20, "Keys", "Bus 1"), leave(10, "Keys", "Bus 2 port 3"),
          event({.time = now - 5, .kind = "JOIN", .fields = {"Keys"}})},
         Card{"USB", Level::warn, "Keys keeps dropping",
              "Dropped in the last hour: Keys 3 times. On Bus 2 port 3. Try another port or cable; a device "
              "that drops "
              "can take others on the same hub with it."}},
        {"most drops first, no bus",
         {leave(50, "Pads"), leave(45, "Pads"), leave(40, "Pads"), leave(30, "Keys"), leave(20, "Keys"),
          leave(15, "Keys"), leave(10, "Keys")},
         Card{"USB", Level::warn, "Devices keep dropping",
              "Dropped in the last hour: Keys 4 times, Pads 3 times. Try another port or cable; a device "
              "that drops "
              "can take others on the same hub with it."}},
        {"equal counts in name order",
         {leave(50, "Zed"), leave(45, "Zed"), leave(40, "Zed"), leave(30, "Amp"), leave(20, "Amp"),
          leave(15, "Amp")},
         Card{"USB", Level::warn, "Devices keep dropping",
              "Dropped in the last hour: Amp 3 times, Zed 3 times. Try another port or cable; a device that "
              "drops can "
              "take others on the same hub with it."}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(card(Quaylamp::evaluate(live(), with(c.events), {}), "USB"), c.expected) << c.name;
}

TEST(Quaylamp, USBSpeedCard) {
    // Kind, key and name are the same for every finding, because the expected cards differ only by
    // text and reason.
    auto finding = [](const char* text, const char* why) {
        return USBFinding{USBFinding::Kind::belowSpec, "k", "n", text, why};
    };
    EXPECT_EQ(card(Quaylamp::evaluate(live(), with({}), {}), "USB speed"), std::nullopt);
    // A single finding becomes the card itself, with its text as the headline and its reason as
    // the detail.
    EXPECT_EQ(card(Quaylamp::evaluate(live(), with({}), {finding("SSD at USB 2", "Cable")}), "USB speed"),
              (Card{"USB speed", Level::warn, "SSD at USB 2", "Cable"}));
    // With several findings the headline gives their number and the detail joins their texts; the
    // reasons x, y and z are dropped.
    EXPECT_EQ(card(Quaylamp::evaluate(live(), with({}),
                                      {finding("A slow", "x"), finding("B slow", "y"), finding("C", "z")}),
                   "USB speed"),
              (Card{"USB speed", Level::warn, "3 devices running slow", "A slow. B slow. C."}));
}

TEST(Quaylamp, MIDILoopCard) {
    // Ends the detail when a loop or echo was heard in use. It begins with the full stop because
    // the "Heard ... ago" before it varies.
    const char* heardAdvice =
        ". Turn off MIDI Thru or Soft Thru on the device, or stop Logic routing it back. Run the loop check "
        "with Logic "
        "closed to see every path.";
    // Ends the detail when the loop check found paths but nothing was heard in use, so the advice
    // is milder.
    const char* checkAdvice =
        ". Fine while Logic's MIDI thru doesn't send to it; otherwise turn its Thru off.";
    // Marks the end of a loop check. The paths that belong to a run are found by this line's time.
    auto done = [](double ago) {
        return event({.time = now - ago, .kind = "ECHO_TEST_DONE", .fields = {"2.0 s", "2 loops"}});
    };
    // The fourth field picks the wording: "same device" gives "echoes its input", and "cable"
    // gives "comes back from" the second name.
    auto path = [](double ago, const char* a, const char* b, const char* how) {
        return event({.time = now - ago, .kind = "ECHO_TEST", .fields = {a, b, "tag", how}});
    };
    // Heard loops count for an hour, 3600 s included, and win over a loop check, which has no such
    // limit here: one from 2 h ago still gives a card. In the "last run" row a path must have the
    // same time as the done line, so C and D, 1 ms earlier, are left out along with the run at
    // 9000 s. F and H are passed over for having too few fields. A check without paths gives no
    // card.
    struct Case {
        const char* name;
        std::vector<Event> events;
        const char* headline;  // nullptr: no card
        std::string detail;
    } cases[] = {
        {"echo",
         {event({.time = now - 100, .kind = "MIDI_ECHO", .fields = {"Synth", "Keys", "12", "3 s"}})},
         "Synth echoes Keys",
         std::string("Heard 1 min ago") + heardAdvice},
        {"loop of any source",
         {Event(now - 3600, Source::roomTrace, "MIDI_LOOP", {"Synth", "40 times"})},
         "Synth is looping",
         std::string("Heard 1 h 0 min ago") + heardAdvice},
        {"loop without a name",
         {event({.time = now - 10, .kind = "MIDI_LOOP"}),
          event({.time = now - 5, .kind = "MIDI_ECHO", .fields = {""}})},
         "A device is looping",
         std::string("Heard 5 s ago") + heardAdvice},
        {"echo older than an hour",
         {event({.time = now - 3601, .kind = "MIDI_ECHO", .fields = {"Synth", "Keys"}})},
         nullptr,
         ""},
        {"recent loop hides the loop check",
         {path(200, "Synth", "Synth", "same device"), done(200),
          event({.time = now - 100, .kind = "MIDI_LOOP", .fields = {"Synth", "9 times"}})},
         "Synth is looping",
         std::string("Heard 1 min ago") + heardAdvice},
        {"one path",
         {path(7200, "Synth", "Synth", "same device"), done(7200)},
         "Synth echoes its input",
         std::string("Loop check 2 h 0 min ago: Synth echoes its input") + checkAdvice},
        {"paths of the last run only",
         {path(9000, "Old", "Old", "same device"), done(9000), path(60, "A", "B", "cable"),
          path(60.001, "C", "D", "cable"), path(60, "E", "E", "same device"),
          event({.time = now - 60, .kind = "ECHO_TEST", .fields = {"F", "G", "tag"}}),
          Event(now - 60, Source::hubTrail, "ECHO_TEST", {"H"}), done(60)},
         "2 loop paths",
         std::string("Loop check 1 min ago: A comes back from B; E echoes its input") + checkAdvice},
        {"a clean check", {done(60)}, nullptr, ""},
    };
    for (const auto& c : cases) {
        auto loop = card(Quaylamp::evaluate(live(), with(c.events), {}), "MIDI loop");
        if (!c.headline) {
            EXPECT_EQ(loop, std::nullopt) << c.name;
            // A row without a headline has no card to dereference below.
            continue;
        }
        ASSERT_TRUE(loop) << c.name;
        EXPECT_EQ(*loop, (Card{"MIDI loop", Level::warn, c.headline, c.detail})) << c.name;
    }
}

TEST(Quaylamp, MIDIPortsCard) {
    // The subject is kept apart from the other fields so that a test can shorten the event to the
    // subject alone by passing an empty list.
    auto who = [](double ago, const char* subject, Fields rest = {"claude (pid 4)", "IAC Bus 2 added"}) {
        Fields fields{subject};
        fields.insert(fields.end(), rest.begin(), rest.end());
        return event({.time = now - ago, .kind = "MIDI_WHO", .fields = fields});
    };
    // Takes the snapshot as a parameter because this card also depends on whether Logic is open.
    auto ports = [&](const Quaylamp::Live& l, std::vector<Event> events) {
        return card(Quaylamp::evaluate(l, with(std::move(events)), {}), "MIDI ports");
    };
    EXPECT_EQ(ports(live(), {who(100, "Claude")}),
              (Card{"MIDI ports", Level::warn, "Changed by Claude",
                    "1 min ago: IAC Bus 2 added. Port changes with Logic open can reset the CS12."}));
    // 120 s is still inside the window, and with no field saying what changed the text falls back
    // to "ports".
    EXPECT_EQ(ports(live(), {who(120, "Claude", {})})->detail,
              "2 min ago: ports. Port changes with Logic open can reset the CS12.");
    // The same event gives no card when Logic is closed, as the advice is about port changes while
    // it is open.
    EXPECT_EQ(ports(live(std::nullopt), {who(100, "Claude")}), std::nullopt);
    // One second past the window.
    EXPECT_EQ(ports(live(), {who(121, "Claude")}), std::nullopt);
    // The subject is matched by letter case, so "claude" is not taken for "Claude".
    EXPECT_EQ(ports(live(), {who(10, "claude")}), std::nullopt);
}

TEST(Quaylamp, Worst) {
    // Fills in the cards directly, without evaluate, so that only their levels can affect the
    // result.
    auto lamp = [](std::vector<Level> levels) {
        Quaylamp q;
        for (auto level : levels) q.cards.push_back(Card{"t", level, "h", ""});
        return q.worst();
    };
    // Without any cards the result is ok, so the search for the worst needs no card to start from.
    EXPECT_EQ(lamp({}), Level::ok);
    // Idle ranks no higher than ok and is never the result here, so a closed Logic does not change
    // the overall state.
    EXPECT_EQ(lamp({Level::ok, Level::idle, Level::ok}), Level::ok);
    EXPECT_EQ(lamp({Level::idle, Level::warn, Level::ok}), Level::warn);
    // Bad wins although warn comes first, so the search cannot stop at the first card that is not
    // ok.
    EXPECT_EQ(lamp({Level::warn, Level::bad, Level::idle}), Level::bad);
}

TEST(Quaylamp, MalformedEventsGiveCards) {
    // The times reach far beyond any real date, which an age calculation has to survive, and
    // several kinds come without the fields their cards read. No load line is added, so the
    // recorder card has to cope with these events too.
    std::vector<Event> events = {Event(-1e300, Source::hubTrail, "LEAVE"),
                                 Event(1e300, Source::hubTrail, "AUDIO_OVERLOAD", {"-5"}),
                                 Event(now, Source::hubTrail, "MIDI_WHO", {"Claude"}),
                                 Event(now, Source::hubTrail, "ECHO_TEST_DONE"),
                                 Event(now, Source::controlCore, "CC_ATTACH"),
                                 Event(now, Source::hubTrail, "", {""})};
    auto l = live();
    l.cs12OnUSB = true;
    auto lamp = Quaylamp::evaluate(l, events, {});
    // The subject alone is enough for the ports card, while a single LEAVE gives no USB card and a
    // check without paths gives no loop card.
    EXPECT_EQ(titles(lamp), (std::vector<std::string>{"Recorder", "Logic", "CS12", "Audio", "MIDI ports"}));
    // Index 3 is Audio because the CS12 card comes before it. The overload line with the count
    // "-5" does not add to the total.
    EXPECT_EQ(lamp.cards[3].headline, "No overloads");
}

}  // namespace quaylampTests
