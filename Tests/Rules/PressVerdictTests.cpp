/*
 * Pins down how one Play or Stop press is judged and how the judgement is worded. The table feeds
 * sets of inputs to the judge, which answers with an outcome and an alarm flag, or with nothing
 * where there is no basis for a verdict. The second test compares the texts made from such
 * outcomes field by field, so a changed word or a changed order fails here.
 */
#include <gtest/gtest.h>

#include "PressVerdict.hpp"

namespace pressVerdictTests {

using namespace roomtrace;

namespace {
using Msgs = std::vector<std::string>;
// The fields up to cutEarly follow the argument order of pressVerdict. An empty verdict means the
// press is not judged, which is different from a verdict without an alarm.
struct Case {
    std::uint8_t cc;
    bool before, after, seen;
    Msgs msgs;
    bool connected, cutEarly;
    std::optional<PressVerdict> verdict;
};
// The alarm is separate from the outcome because the same words can mean either: "stayed stopped"
// is an alarm after Play but not after Stop on a transport that was already stopped.
PressVerdict v(const char* outcome, bool alarm) { return {outcome, alarm}; }
}  // namespace

TEST(PressVerdict, Table) {
    const auto none = std::nullopt;
    Case cases[] = {
        // Not connected: nothing to judge whatever was seen.
        {ccPlay, false, true, true, {"Start"}, false, false, none},
        // The messages decide, not the clock at the end.
        {ccPlay, false, false, false, {"Start"}, true, false, v("STARTED", false)},
        {ccPlay, true, true, true, {}, true, false, v("restarted", false)},
        {ccPlay, false, false, true, {"Start", "Stop"}, true, false, v("stayed stopped", true)},
        {ccPlay, true, true, true, {"Start", "Stop"}, true, false, v("Play left Logic stopped", true)},
        {ccPlay, false, true, true, {"Stop", "SPP", "SPP"}, true, false, v("stayed stopped", true)},
        {ccPlay, false, true, false, {"SPP"}, true, false, v("STARTED", false)},
        {ccPlay, true, false, false, {"Continue", "SPP"}, true, false, v("restarted", false)},
        {ccStop, true, false, true, {}, true, false, v("STOPPED", false)},
        {ccStop, true, false, false, {}, true, false, none},
        {ccStop, false, false, true, {}, true, false, v("stayed stopped", false)},
        {ccPlay, false, false, true, {}, true, false, v("stayed stopped", true)},
        {ccStop, true, true, true, {}, true, false, v("kept playing", true)},
        {ccStop, false, false, true, {"Start"}, true, false, v("Stop started Logic", true)},
        // A cut window gives a verdict from its messages but never an alarm, and none without messages.
        {ccPlay, false, true, true, {"Stop"}, true, true, v("stayed stopped", false)},
        {ccPlay, true, true, true, {"Stop"}, true, true, v("Play left Logic stopped", false)},
        {ccPlay, false, true, true, {}, true, true, none},
        // Any other controller number is a Stop.
        {0x40, true, false, true, {}, true, false, v("STOPPED", false)},
        {0x40, true, true, true, {}, true, false, v("kept playing", true)},
    };
    for (const auto& c : cases) {
        // The rows have no names, so a failure prints the inputs. The controller number goes
        // through int because a std::uint8_t would print as a character.
        EXPECT_EQ(pressVerdict(c.cc, c.before, c.after, c.seen, c.msgs, c.connected, c.cutEarly), c.verdict)
            << int(c.cc) << c.before << c.after << c.seen << c.msgs.size() << c.connected << c.cutEarly;
    }
}

TEST(PressVerdict, EventLayouts) {
    EXPECT_EQ(press::judgedFields(ccPlay, false, press::started, {"Start", "SPP"}, false),
              (Msgs{"Play", "was stopped", "STARTED", "Start SPP", "1.5 s window"}));
    // Without messages the fourth field says so instead of staying empty, and the last argument
    // swaps the window length for the note about the cut.
    EXPECT_EQ(
        press::judgedFields(ccStop, true, press::keptPlaying, {}, true),
        (Msgs{"Stop", "was playing", "kept playing", "no transport messages", "window cut by next press"}));
    // Seven messages go in and six come out: the seventh, "Continue", is dropped without a mark.
    EXPECT_EQ(press::messagesText({"Start", "Stop", "Start", "Stop", "Start", "Stop", "Continue"}),
              "Start Stop Start Stop Start Stop");
    EXPECT_EQ(press::unjudgedFields(0x30, press::tooSoon),
              (Msgs{"Stop", "not judged: next press came too soon"}));
    EXPECT_EQ(press::failedFields(ccPlay, {"Stop"}),
              (Msgs{"Play", "Logic open, Play press changed nothing", "Stop"}));
    EXPECT_EQ(press::failedNotification(ccStop),
              "CS12 Stop did nothing in Logic. (If Clock is off in this project, ignore.)");
    EXPECT_TRUE(press::worked("restarted"));
    // Outcomes are matched by exact spelling, and the table spells this one "STARTED".
    EXPECT_FALSE(press::worked("started"));
    EXPECT_FALSE(press::worked("stayed stopped"));
}

}  // namespace pressVerdictTests
