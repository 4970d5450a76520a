/*
 * Asks Replay about one fixed past moment and checks what it works out from recorded events alone:
 * when Logic started, whether the CS12 was on USB, and which card follows. Cases place their
 * events by offset from that moment, so a positive offset stands for something the answer must not
 * see. The first two tests pin the single readings, and the last one passes mixed lists and checks
 * the finished card.
 */
#include <gtest/gtest.h>

#include "Replay.hpp"

using namespace roomtrace;

namespace {
// At this size doubles are still well under a microsecond apart, so an offset such as 0.001 s
// stays distinct.
constexpr double at = 1'700'000'000;
Event hub(double time, const char* kind, const char* subject) {
    return Event(time, Source::hubTrail, kind, {subject});
}
Event cc(double time, const char* kind) { return Event(time, Source::controlCore, kind, {"message"}); }
}  // namespace

// PROC_START sets the time even after PROC_RUNNING, while PROC_RUNNING counts only when no start
// is known: running at -50 and started at -20 gives -20, the reverse order gives -50. An end
// clears the time, also one exactly at the moment. The label must match whole and in case, and an
// event without fields is passed over.
TEST(Replay, LogicStarted) {
    struct Case {
        const char* name;
        std::vector<Event> watch;
        std::optional<double> started;
    } cases[] = {
        {"nothing", {}, std::nullopt},
        {"running then started",
         {hub(at - 50, "PROC_RUNNING", "Logic Pro"), hub(at - 20, "PROC_START", "Logic Pro")},
         at - 20},
        {"started then running",
         {hub(at - 50, "PROC_START", "Logic Pro"), hub(at - 20, "PROC_RUNNING", "Logic Pro")},
         at - 50},
        {"end exactly at the moment",
         {hub(at - 50, "PROC_START", "Logic Pro"), hub(at, "PROC_END", "Logic Pro")},
         std::nullopt},
        {"start just after the moment", {hub(at + 0.001, "PROC_START", "Logic Pro")}, std::nullopt},
        {"end then running again",
         {hub(at - 90, "PROC_START", "Logic Pro"), hub(at - 60, "PROC_END", "Logic Pro"),
          hub(at - 30, "PROC_RUNNING", "Logic Pro")},
         at - 30},
        {"other labels",
         {hub(at - 50, "PROC_START", "Logic Pro X"), hub(at - 40, "PROC_START", "logic pro"),
          Event(at - 30, Source::hubTrail, "PROC_START")},
         std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(Replay::logicStarted(at, c.watch), c.started) << c.name;
}

// The last event up to and including the moment decides, and with none the device counts as
// plugged in. Names match by containing "Panorama CS12", so a maker's prefix or a "v2" suffix
// still counts, but "Panorama" alone does not.
TEST(Replay, CS12OnUSB) {
    struct Case {
        const char* name;
        std::vector<Event> watch;
        bool onUSB;
    } cases[] = {
        {"no evidence", {}, true},
        {"left", {hub(at - 9, "LEAVE", "Nektar Panorama CS12")}, false},
        {"left and came back",
         {hub(at - 9, "LEAVE", "Panorama CS12"), hub(at - 5, "JOIN", "Panorama CS12")},
         true},
        {"present after leave",
         {hub(at - 9, "LEAVE", "Panorama CS12"), hub(at - 5, "PRESENT", "Panorama CS12 v2")},
         true},
        {"other device left", {hub(at - 9, "LEAVE", "Panorama")}, true},
        {"leave after the moment", {hub(at + 1, "LEAVE", "Panorama CS12")}, true},
        {"leave at the moment", {hub(at, "LEAVE", "Panorama CS12")}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(Replay::cs12OnUSB(at, c.watch), c.onUSB) << c.name;
}

// Events reach back 86,400 s with the limit included: a registration exactly that old links, one
// half a second older is gone.
TEST(Replay, CardOfAPastMoment) {
    struct Case {
        const char* name;
        std::vector<Event> events;
        Card::Level level;
        const char* headline;
    } cases[] = {
        {"no events", {}, Card::Level::idle, "Waiting for Logic"},
        {"linked at the moment, dropped later",
         {hub(at - 600, "PROC_START", "Logic Pro"), cc(at - 590, "CC_REGISTER"), cc(at + 10, "CC_UNREGISTER"),
          hub(at + 20, "LEAVE", "Panorama CS12")},
         Card::Level::ok,
         "Connected to Logic"},
        {"unplugged at the moment",
         {hub(at - 600, "PROC_START", "Logic Pro"), hub(at - 5, "LEAVE", "Panorama CS12")},
         Card::Level::bad,
         "Not on USB"},
        {"link older than a day is dropped",
         {hub(at - 86'400, "PROC_RUNNING", "Logic Pro"), cc(at - 86'400.5, "CC_REGISTER")},
         Card::Level::warn,
         "Not connected to Logic"},
        {"link a day old still counts",
         {hub(at - 86'400, "PROC_RUNNING", "Logic Pro"), cc(at - 86'400, "CC_REGISTER")},
         Card::Level::ok,
         "Connected to Logic"},
        {"only ControlCore and agent sources count",
         {hub(at - 600, "PROC_START", "Logic Pro"), Event(at - 500, Source::recorder, "CC_REGISTER", {"m"})},
         Card::Level::warn,
         "Not connected to Logic"},
    };
    for (const auto& c : cases) {
        Card card = Replay::cs12Card(at, c.events);
        EXPECT_EQ(card.level, c.level) << c.name;
        EXPECT_EQ(card.headline, c.headline) << c.name;
    }
    // Reuses the second case by index, so keep it in that place. Its link is 590 s old, which is
    // cut down to 9 min, and the unregister 10 s after the moment leaves no trace.
    Card linked = Replay::cs12Card(at, cases[1].events);
    EXPECT_EQ(linked.detail, "Connected 9 min ago. No reset since Logic started.");
}
