/*
 * Checks the card CS12Card::evaluate makes from one Input: the present time, whether the CS12 is
 * on USB, when Logic started, and two lists of events. Small builders make the events, and input()
 * joins them with a plugged-in CS12 and an open Logic as defaults, so a case spells out only what
 * it changes. The first test fixes which finding wins and where the time limits lie, the second
 * the wording of the detail, the last what odd events lead to. The clock is part of the input, so
 * results do not depend on when the tests run.
 */
#include <gtest/gtest.h>

#include "CS12Card.hpp"
#include "Support/Events.hpp"

using namespace roomtrace;
using roomtrace::test::controlCoreEvent;
using roomtrace::test::event;
using Level = Card::Level;

namespace {

constexpr double start = 1'700'000'000;  // Logic's start
// An hour into the session, so a link at now - 1200 falls inside it. A case with a link as old as
// now - 7500 has to pass an earlier start for Logic.
constexpr double now = start + 3600;

Event attach(double time) { return controlCoreEvent({.time = time, .kind = "CC_ATTACH"}); }
Event registered(double time) { return controlCoreEvent({.time = time, .kind = "CC_REGISTER"}); }
Event unregistered(double time) { return controlCoreEvent({.time = time, .kind = "CC_UNREGISTER"}); }
// The button is read from the first field and the outcome from the third, and the outcome decides
// whether the press counts as worked: "STARTED", "STOPPED" and "restarted" do, "stayed stopped"
// does not. A line too short to hold an outcome is ignored.
Event worked(double time, const char* button = "Play", const char* outcome = "STARTED") {
    return event({.time = time,
                  .kind = "CS12_TRANSPORT",
                  .fields = {button, "was stopped", outcome, "Start", "1.5 s window"}});
}
// The default button is Stop because a failure without a button is reported as Play; with Play
// here, a lost field would go unnoticed.
Event failed(double time, const char* button = "Stop") {
    return event({.time = time,
                  .kind = "CS12_PRESS_FAILED",
                  .fields = {button, "Logic open, press changed nothing", "x"}});
}

// Presses go in the first list and link events in the second. Passing std::nullopt for Logic means
// it is closed.
CS12Card::Input input(std::vector<Event> watch, std::vector<Event> controlCore, bool onUSB = true,
                      std::optional<double> logic = start) {
    return CS12Card::Input{now, onUSB, logic, std::move(watch), std::move(controlCore)};
}

// Three bursts of attaches spanning 40 s, within the last two minutes.
std::vector<Event> stormAttaches() {
    // The attaches at -100 and -98 are 2 s apart and make one burst, so four attaches give three.
    // The registration makes a link as well, which lets a case show that the storm wins over it.
    return {registered(start), attach(now - 100), attach(now - 98), attach(now - 80), attach(now - 60)};
}

}  // namespace

// The order is: not on USB, Logic closed, failed press, storm, then the state of the link. A
// failure counts only since Logic's start and until a strictly later press works, so a worked
// press at the same moment does not clear it. When a register and an unregister share a time, the
// drop wins. A link with a reset since is a warning until a press works after the latest reset.
TEST(CS12Card, DecisionOrder) {
    // The limits are pinned from both sides. A storm needs three bursts in the last 120 s that
    // span 40 s: 120, 100 and 80 s back qualify, but at 120.5 the first drops out and two remain.
    // Bursts chain from one attach to the next, so 100, 97 and 94 are one although the ends are 6
    // s apart. A register 4 s before Logic's start still links and one 6 s before does not. An
    // unregister up to 5 s after the start belongs to launch, and an attach up to 30 s after the
    // link to settling.
    struct Case {
        const char* name;
        CS12Card::Input input;
        Level level;
        const char* headline;
    } cases[] = {
        {"not on USB beats a failure and a storm", input({failed(now - 10)}, stormAttaches(), false),
         Level::bad, "Not on USB"},
        {"Logic closed beats a failure", input({failed(now - 10)}, {}, true, std::nullopt), Level::idle,
         "Waiting for Logic"},
        {"failed press beats a storm", input({failed(now - 10)}, stormAttaches()), Level::bad,
         "Stop did nothing"},
        {"failure without a button names Play",
         input({Event(now - 10, Source::hubTrail, "CS12_PRESS_FAILED")}, {}), Level::bad, "Play did nothing"},
        {"failure before Logic's start is ignored", input({failed(start - 1)}, {registered(start)}),
         Level::ok, "Connected to Logic"},
        {"later worked press clears a failure",
         input({failed(now - 10), worked(now - 9.999, "Stop", "STOPPED")}, {registered(start)}), Level::ok,
         "Connected to Logic"},
        {"worked press at the same moment does not",
         input({failed(now - 10), worked(now - 10)}, {registered(start)}), Level::bad, "Stop did nothing"},
        {"unjudged or useless presses do not clear",
         input({failed(now - 10), worked(now - 5, "Play", "stayed stopped"),
                Event(now - 4, Source::hubTrail, "CS12_TRANSPORT", {"Play", "not checked: x"})},
               {registered(start)}),
         Level::bad, "Stop did nothing"},
        {"storm beats linked", input({}, stormAttaches()), Level::bad, "Logic keeps resetting it"},
        {"storm spanning 39 s is none",
         input({}, {registered(now - 200), attach(now - 100), attach(now - 80), attach(now - 61)}),
         Level::warn, "Linked, but reset since"},
        {"attach 120 s back still counts",
         input({}, {attach(now - 120), attach(now - 100), attach(now - 80), registered(now - 500)}),
         Level::bad, "Logic keeps resetting it"},
        {"attach 120.5 s back does not",
         input({}, {attach(now - 120.5), attach(now - 100), attach(now - 80), registered(now - 500)}),
         Level::warn, "Linked, but reset since"},
        {"attaches 3 s apart are one burst",
         input({}, {registered(now - 500), attach(now - 100), attach(now - 97), attach(now - 94),
                    attach(now - 60)}),
         Level::warn, "Linked, but reset since"},
        {"register 4 s before start links", input({}, {registered(start - 4)}), Level::ok,
         "Connected to Logic"},
        {"register 6 s before start does not", input({}, {registered(start - 6)}), Level::warn,
         "Not connected to Logic"},
        {"register and unregister at once is not linked",
         input({}, {registered(start + 60), unregistered(start + 60)}), Level::bad,
         "Dropped, Logic still open"},
        {"unregister 5 s after start is launch", input({}, {unregistered(start + 5)}), Level::warn,
         "Not connected to Logic"},
        {"unregister 5.5 s after start is a drop", input({}, {unregistered(start + 5.5)}), Level::bad,
         "Dropped, Logic still open"},
        {"re-register after a drop links again",
         input({}, {registered(start), unregistered(start + 60), registered(start + 70)}), Level::ok,
         "Connected to Logic"},
        {"attach 30 s after the link is settling", input({}, {registered(now - 600), attach(now - 570)}),
         Level::ok, "Connected to Logic"},
        {"attach 31 s after the link is a reset", input({}, {registered(now - 600), attach(now - 569)}),
         Level::warn, "Linked, but reset since"},
        {"press before the latest reset",
         input({worked(now - 400)}, {registered(now - 600), attach(now - 300)}), Level::warn,
         "Linked, but reset since"},
        {"press after the latest reset",
         input({worked(now - 200)}, {registered(now - 600), attach(now - 300)}), Level::ok,
         "Connected to Logic"},
        {"short transport lines are ignored",
         input({Event(now - 200, Source::hubTrail, "CS12_TRANSPORT", {"Play", "was stopped"})},
               {registered(now - 600), attach(now - 300)}),
         Level::warn, "Linked, but reset since"},
        {"nothing linked", input({}, {}), Level::warn, "Not connected to Logic"},
    };
    for (const auto& c : cases) {
        Card card = CS12Card::evaluate(c.input);
        EXPECT_EQ(card.title, "CS12") << c.name;
        EXPECT_EQ(card.level, c.level) << c.name;
        EXPECT_EQ(card.headline, c.headline) << c.name;
    }
}

// Ages are cut down, not rounded: 90 s reads as 1 min, 200 s as 3 min, and 7500 s as 2 h 5 min.
// Below a minute they are given in seconds. The storm text counts bursts, so its four attaches
// read as 3 resets.
TEST(CS12Card, Details) {
    // An attach 10 s after the link, as in the case with now - 7490, is settling and leaves "No
    // reset since Logic started". A press older than the latest reset is not quoted as the last
    // press, because it proves nothing about the link since then.
    struct Case {
        CS12Card::Input input;
        const char* detail;
    } cases[] = {
        {input({}, {}, false), "Unplug it at the Mac end for 10 s, then plug it back in."},
        {input({}, {}, true, std::nullopt), "On USB. Open Logic to connect it."},
        {input({failed(now - 90)}, {}),
         "1 min ago a CS12 Stop press changed nothing in Logic, and no press has worked since. Save and "
         "reopen "
         "Logic. If that does not bring it back, unplug the CS12 at the Mac for 10 s. (If MIDI Clock is off "
         "in "
         "this project, the check cannot see Logic: turn it on or ignore this.)"},
        {input({}, stormAttaches()),
         "3 resets in the last 2 min. Find what is changing MIDI ports below, stop it, then save and reopen "
         "Logic."},
        {input({worked(now - 60)}, {registered(now - 1200), attach(now - 300)}),
         "Connected 20 min ago. Reset 1 time since, last 5 min ago. Last press: Play 1 min ago, Logic "
         "started."},
        {input({worked(now - 400, "Stop", "STOPPED")},
               {registered(now - 1200), attach(now - 300), attach(now - 200)}),
         "Connected 20 min ago. Reset 2 times since, last 3 min ago. No press checked since the reset. Press "
         "Play "
         "to check it."},
        {input({worked(now - 5, "Play", "restarted")}, {registered(now - 7500), attach(now - 7490)}, true,
               now - 8000),
         "Connected 2 h 5 min ago. No reset since Logic started. Last press: Play 5 s ago, Logic restarted."},
        {input({}, {registered(now - 45)}), "Connected 45 s ago. No reset since Logic started."},
        {input({}, {unregistered(now - 120)}),
         "Logic unlinked the CS12 2 min ago and Logic is still running. Save and reopen Logic."},
        {input({}, {}),
         "Logic is open but has not linked the CS12 yet. If this lasts past a minute, save and reopen "
         "Logic."},
    };
    for (const auto& c : cases) EXPECT_EQ(CS12Card::evaluate(c.input).detail, c.detail);
}

// Guards against input that the builders above would not make: missing fields, an empty button and
// times far outside the session.
TEST(CS12Card, MalformedEventsFallBack) {
    // Unknown kinds, empty fields and absurd times give a card, never a failure.
    Card card = CS12Card::evaluate(
        input({Event(now, Source::hubTrail, "CS12_TRANSPORT"),
               Event(1e300, Source::hubTrail, "CS12_PRESS_FAILED", {""}),
               Event(-1e12, Source::hubTrail, "WHATEVER", {})},
              {Event(now, Source::controlCore, "CC"), Event(-5e9, Source::controlCore, "CC_REGISTER"),
               Event(1e300, Source::controlCore, "CC_ATTACH")}));
    // The failure at 1e300 decides. It is after Logic's start, the press without fields cannot
    // clear it, and its empty button falls back to Play. So evaluate itself does not drop events
    // later than now; a caller that asks about a past moment has to leave them out first, as the
    // replay tests expect of Replay.
    EXPECT_EQ(card.level, Level::bad);
    EXPECT_EQ(card.headline, "Play did nothing");
}
