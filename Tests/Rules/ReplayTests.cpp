/*
 * Checks what Replay reads out of a list of recorded events about one past moment: when Logic
 * started, whether the CS12 was on USB, and which card would have been shown. Each table row
 * builds a short event list with times as offsets from that moment, calls one Replay function and
 * compares the answer. An event stamped exactly at the moment counts, while a later one must not
 * change the answer. The rows share no state, so they can be reordered, except where the card test
 * picks a row by index.
 */
#include <gtest/gtest.h>

#include "Replay.hpp"
#include "Support/Events.hpp"

namespace replayTests {

using namespace roomtrace;
using roomtrace::test::controlCoreEvent;
using roomtrace::test::event;

namespace {
// A double near 1.7e9 still resolves well under a microsecond, so offsets such as 0.001 and
// 86'400.5 stay distinct, and the exact comparisons of start times below hold.
constexpr double at = 1'700'000'000;
}  // namespace

// Without pids, the first sighting since the last end gives the start, whether it is PROC_START or
// PROC_RUNNING. In "end then running again" the end at -60 wipes the start at -90, so the sighting
// at -30 is the answer. The name must match exactly and in case, and an event without fields is
// passed over.
TEST(Replay, LogicStarted) {
    struct Case {
        const char* name;
        std::vector<Event> watch;
        // Empty means that Logic was not open at the moment.
        std::optional<double> started;
    } cases[] = {
        {"nothing", {}, std::nullopt},
        {"running then started",
         {event({.time = at - 50, .kind = "PROC_RUNNING", .fields = {"Logic Pro"}}),
          event({.time = at - 20, .kind = "PROC_START", .fields = {"Logic Pro"}})},
         at - 20},
        {"started then running",
         {event({.time = at - 50, .kind = "PROC_START", .fields = {"Logic Pro"}}),
          event({.time = at - 20, .kind = "PROC_RUNNING", .fields = {"Logic Pro"}})},
         at - 50},
        {"end exactly at the moment",
         {event({.time = at - 50, .kind = "PROC_START", .fields = {"Logic Pro"}}),
          event({.time = at, .kind = "PROC_END", .fields = {"Logic Pro"}})},
         std::nullopt},
        {"start just after the moment",
         {event({.time = at + 0.001, .kind = "PROC_START", .fields = {"Logic Pro"}})},
         std::nullopt},
        {"end then running again",
         {event({.time = at - 90, .kind = "PROC_START", .fields = {"Logic Pro"}}),
          event({.time = at - 60, .kind = "PROC_END", .fields = {"Logic Pro"}}),
          event({.time = at - 30, .kind = "PROC_RUNNING", .fields = {"Logic Pro"}})},
         at - 30},
        {"other labels",
         {event({.time = at - 50, .kind = "PROC_START", .fields = {"Logic Pro X"}}),
          event({.time = at - 40, .kind = "PROC_START", .fields = {"logic pro"}}),
          Event(at - 30, Source::hubTrail, "PROC_START")},
         std::nullopt},
    };
    // EXPECT lets the remaining rows run after a failure, and the name tells which row it was.
    for (const auto& c : cases) EXPECT_EQ(Replay::logicStarted(at, c.watch), c.started) << c.name;
}

// Copies of Logic are known by their pids: a quick restart leaves Logic open in either order of one look's
// lines, an end without a pid closes every copy, and a recorder that starts again says by its first look
// which copies still run.
TEST(Replay, LogicStartedFollowsEachCopy) {
    auto proc = [](double time, const char* kind, std::vector<std::string> fields,
                   Source source = Source::hubTrail) {
        // The process name goes in front, so a pid listed by a row becomes the second field, and
        // an empty list gives an event with the name alone.
        fields.insert(fields.begin(), "Logic Pro");
        return event({.time = time, .source = source, .kind = kind, .fields = std::move(fields)});
    };
    // The source decides what a START does. From hubTrail it drops copies that are not seen again
    // after it; from Source::recorder it leaves them open, as the last row shows.
    auto start = [](double time, Source source = Source::hubTrail) {
        return event({.time = time, .source = source, .kind = "START", .fields = {"pid 900"}});
    };
    // An end with a pid closes that copy, and also one that started without a pid. When several
    // copies are open, the earliest start wins: pids 1 at -50 and 2 at -20 give -50. In the first
    // row, the end of 2001 leaves 2002 open, so the answer is -10. After a clock step back, the
    // end of pid 5 at -30 still cancels its start at -20, while pid 6 at -10 counts.
    struct Case {
        const char* name;
        std::vector<Event> watch;
        std::optional<double> started;
    } cases[] = {
        {"new start, then the old end, in one millisecond",
         {proc(at - 900, "PROC_START", {"pid 2001"}), proc(at - 10, "PROC_START", {"pid 2002"}),
          proc(at - 10, "PROC_END", {"pid 2001", "ran 890 s"})},
         at - 10},
        {"old end, then the new start, in one millisecond",
         {proc(at - 900, "PROC_START", {"pid 2001"}), proc(at - 10, "PROC_END", {"pid 2001", "ran 890 s"}),
          proc(at - 10, "PROC_START", {"pid 2002"})},
         at - 10},
        {"the restart at the very moment",
         {proc(at - 900, "PROC_START", {"pid 2001"}), proc(at, "PROC_START", {"pid 2002"}),
          proc(at, "PROC_END", {"pid 2001", "ran 900 s"})},
         at},
        {"the old copy's start before the day",
         {proc(at - 10, "PROC_START", {"pid 2002"}), proc(at - 10, "PROC_END", {"pid 2001", "ran 99999 s"})},
         at - 10},
        {"the only copy ended",
         {proc(at - 90, "PROC_START", {"pid 7"}), proc(at - 5, "PROC_END", {"pid 7"})},
         std::nullopt},
        {"two copies: the earlier start",
         {proc(at - 50, "PROC_START", {"pid 1"}), proc(at - 20, "PROC_START", {"pid 2"})},
         at - 50},
        {"an end without a pid closes every copy",
         {proc(at - 50, "PROC_START", {"pid 1"}), proc(at - 20, "PROC_START", {"pid 2"}),
          proc(at - 5, "PROC_END", {})},
         std::nullopt},
        {"an end with a pid after a start without one",
         {proc(at - 50, "PROC_START", {}), proc(at - 5, "PROC_END", {"pid 7"})},
         std::nullopt},
        {"recorder restarted while Logic ran",
         {proc(at - 90, "PROC_START", {"pid 1"}), start(at - 60), proc(at - 60, "PROC_RUNNING", {"pid 1"})},
         at - 90},
        {"Logic quit while the recorder was away",
         {proc(at - 90, "PROC_START", {"pid 1"}), start(at - 60), proc(at - 30, "PROC_START", {"pid 2"}),
          proc(at - 10, "PROC_END", {"pid 2", "ran 20 s"})},
         std::nullopt},
        {"a clock step back: the end stamped before its own start",
         {proc(at - 30, "PROC_END", {"pid 5", "ran 10 s"}), proc(at - 20, "PROC_START", {"pid 5"})},
         std::nullopt},
        {"a clock step back, then another copy",
         {proc(at - 30, "PROC_END", {"pid 5", "ran 10 s"}), proc(at - 20, "PROC_START", {"pid 5"}),
          proc(at - 10, "PROC_START", {"pid 6"})},
         at - 10},
        {"another recorder's start",
         {proc(at - 90, "PROC_START", {"pid 1"}), start(at - 60, Source::recorder)},
         at - 90},
    };
    for (const auto& c : cases) EXPECT_EQ(Replay::logicStarted(at, c.watch), c.started) << c.name;
}

// The last JOIN, PRESENT or LEAVE up to the moment decides, and with no such event the device is
// taken to be there. "Panorama CS12" may sit inside a longer name, as in "Nektar Panorama CS12",
// but "Panorama" alone is another device.
TEST(Replay, CS12OnUSB) {
    struct Case {
        const char* name;
        std::vector<Event> watch;
        bool onUSB;
    } cases[] = {
        {"no evidence", {}, true},
        {"left", {event({.time = at - 9, .kind = "LEAVE", .fields = {"Nektar Panorama CS12"}})}, false},
        {"left and came back",
         {event({.time = at - 9, .kind = "LEAVE", .fields = {"Panorama CS12"}}),
          event({.time = at - 5, .kind = "JOIN", .fields = {"Panorama CS12"}})},
         true},
        {"present after leave",
         {event({.time = at - 9, .kind = "LEAVE", .fields = {"Panorama CS12"}}),
          event({.time = at - 5, .kind = "PRESENT", .fields = {"Panorama CS12 v2"}})},
         true},
        {"other device left", {event({.time = at - 9, .kind = "LEAVE", .fields = {"Panorama"}})}, true},
        {"leave after the moment",
         {event({.time = at + 1, .kind = "LEAVE", .fields = {"Panorama CS12"}})},
         true},
        {"leave at the moment", {event({.time = at, .kind = "LEAVE", .fields = {"Panorama CS12"}})}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(Replay::cs12OnUSB(at, c.watch), c.onUSB) << c.name;
}

// The card joins the findings: no Logic gives idle, an unplugged CS12 gives bad even while Logic
// runs, and otherwise the link decides between ok and warn. A link counts up to 86,400 s back,
// inclusive, so one at 86,400.5 s is dropped.
TEST(Replay, CardOfAPastMoment) {
    struct Case {
        const char* name;
        std::vector<Event> events;
        Card::Level level;
        const char* headline;
    } cases[] = {
        {"no events", {}, Card::Level::idle, "Waiting for Logic"},
        {"linked at the moment, dropped later",
         {event({.time = at - 600, .kind = "PROC_START", .fields = {"Logic Pro"}}),
          controlCoreEvent({.time = at - 590, .kind = "CC_REGISTER"}),
          controlCoreEvent({.time = at + 10, .kind = "CC_UNREGISTER"}),
          event({.time = at + 20, .kind = "LEAVE", .fields = {"Panorama CS12"}})},
         Card::Level::ok,
         "Connected to Logic"},
        {"unplugged at the moment",
         {event({.time = at - 600, .kind = "PROC_START", .fields = {"Logic Pro"}}),
          event({.time = at - 5, .kind = "LEAVE", .fields = {"Panorama CS12"}})},
         Card::Level::bad,
         "Not on USB"},
        {"link older than a day is dropped",
         {event({.time = at - 86'400, .kind = "PROC_RUNNING", .fields = {"Logic Pro"}}),
          controlCoreEvent({.time = at - 86'400.5, .kind = "CC_REGISTER"})},
         Card::Level::warn,
         "Not connected to Logic"},
        {"link a day old still counts",
         {event({.time = at - 86'400, .kind = "PROC_RUNNING", .fields = {"Logic Pro"}}),
          controlCoreEvent({.time = at - 86'400, .kind = "CC_REGISTER"})},
         Card::Level::ok,
         "Connected to Logic"},
        {"only ControlCore and agent sources count",
         {event({.time = at - 600, .kind = "PROC_START", .fields = {"Logic Pro"}}),
          Event(at - 500, Source::recorder, "CC_REGISTER", {"m"})},
         Card::Level::warn,
         "Not connected to Logic"},
    };
    for (const auto& c : cases) {
        Card card = Replay::cs12Card(at, c.events);
        EXPECT_EQ(card.level, c.level) << c.name;
        EXPECT_EQ(card.headline, c.headline) << c.name;
    }
    // Picks the row "linked at the moment, dropped later" by its place in the table; a row
    // inserted above it would change what is checked here.
    Card linked = Replay::cs12Card(at, cases[1].events);
    // The link is 590 s old, and 590 / 60 = 9.8 is cut to 9 min. The row has no CC_ATTACH, hence
    // no reset.
    EXPECT_EQ(linked.detail, "Connected 9 min ago. No reset since Logic started.");
}

}  // namespace replayTests
