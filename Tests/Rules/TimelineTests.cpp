/*
 * Checks how Timeline::build turns raw events into sorted, readable lines, and how
 * Timeline::isInfra picks out device names that get no line. The table tests hand their rows to
 * check, which renders the built items through lines and compares the complete list, so a missing,
 * extra or misplaced line fails as surely as a wrong word. Other tests compare isInfra with a
 * regular expression, feed in huge texts and absurd times, and call isInfra from two threads. The
 * long-text test also passes its events to Quaylamp::evaluate to check the resulting card.
 */
#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <thread>

#include "Quaylamp.hpp"
#include "Support/Events.hpp"
#include "Support/TestEnv.hpp"
#include "Timeline.hpp"

namespace timelineTests {

using namespace roomtrace;
using roomtrace::test::controlCoreEvent;
using roomtrace::test::event;

namespace {

// Added to event times in the rows and taken off again in lines, so expected texts can start with
// a small offset such as "3.5".
constexpr double base = 1'700'000'000;
using Lines = std::vector<std::string>;

// Each line as "<seconds after base> <level> <text>[ | <why>]".
Lines lines(const std::vector<Event>& events) {
    Lines out;
    for (const auto& item : Timeline::build(events)) {
        char t[32];
        // %g drops trailing zeros, so 0 prints as "0" and 99.5 as "99.5". It keeps six significant
        // digits, so offsets in the rows must stay short: a million seconds would print as
        // "1e+06".
        std::snprintf(t, sizeof t, "%g", item.time - base);
        // The level is made a std::string first, so that + can join it even if levelText gives a
        // string view.
        std::string line =
            std::string(t) + " " + std::string(TimelineItem::levelText(item.level)) + " " + item.text;
        // The bar is written whenever a reason is present, even an empty one. An expected line
        // without a bar therefore also checks that no reason was set.
        if (item.why) line += " | " + *item.why;
        out.push_back(line);
    }
    return out;
}

struct Case {
    const char* name;
    std::vector<Event> events;
    // In output order, which can differ from the order of events. An empty list means that the
    // events must give no line at all.
    Lines expected;
};

// Compares whole vectors, so lines that the events should not have produced fail too. A failing
// row prints its name and the rest still run.
void check(const std::vector<Case>& cases) {
    for (const auto& c : cases) EXPECT_EQ(lines(c.events), c.expected) << c.name;
}

}  // namespace

// Attaches join a group while each comes at most 3 s after the one before, not after the first: 0,
// 2 and 4.5 have gaps of 2 and 2.5, so they make one line, "3 times", at time 0. A group near a
// link is shown as settling instead of a reset. The limits are pinned from both sides: an attach
// 0.5 s before the link settles and 1.5 s before does not, 30 s after settles and 31 s after does
// not.
TEST(Timeline, ResetGroupsAndSettling) {
    // A group's size is known only once it has closed, yet its line belongs at the first attach,
    // behind other lines of that time. Lines added meanwhile must keep their places, and a START
    // must still find its STOP. In "restarts merge into the right stops", the START at 20 takes
    // the newest free stop, at 10, and shows 10.0 s; the START at 25 then takes the stop at 9 and
    // shows 16.0 s. Unsorted input must give the same kind of sorted result.
    check({
        {"empty", {}, {}},
        {"one group of three",
         {controlCoreEvent({.time = base, .kind = "CC_ATTACH"}),
          controlCoreEvent({.time = base + 2, .kind = "CC_ATTACH"}),
          controlCoreEvent({.time = base + 4.5, .kind = "CC_ATTACH"})},
         {"0 warn Logic reset the CS12 3 times"}},
        {"3.5 s apart are two groups",
         {controlCoreEvent({.time = base, .kind = "CC_ATTACH"}),
          controlCoreEvent({.time = base + 3.5, .kind = "CC_ATTACH"})},
         {"0 warn Logic reset the CS12", "3.5 warn Logic reset the CS12"}},
        {"exactly 3 s stays in the group",
         {controlCoreEvent({.time = base, .kind = "CC_ATTACH"}),
          controlCoreEvent({.time = base + 3, .kind = "CC_ATTACH"})},
         {"0 warn Logic reset the CS12 2 times"}},
        {"settling after the link",
         {controlCoreEvent({.time = base + 100, .kind = "CC_REGISTER"}),
          controlCoreEvent({.time = base + 110, .kind = "CC_ATTACH"}),
          controlCoreEvent({.time = base + 112, .kind = "CC_ATTACH"})},
         {"100 good CS12 linked to Logic",
          "110 info CS12 settling in while Logic loads | 2 re-attaches, normal at launch"}},
        {"attach just before the link settles",
         {controlCoreEvent({.time = base + 99.5, .kind = "CC_ATTACH"}),
          controlCoreEvent({.time = base + 100, .kind = "CC_REGISTER"})},
         {"99.5 info CS12 settling in while Logic loads | normal at launch",
          "100 good CS12 linked to Logic"}},
        {"attach 1.5 s before the link is a reset",
         {controlCoreEvent({.time = base + 98.5, .kind = "CC_ATTACH"}),
          controlCoreEvent({.time = base + 100, .kind = "CC_REGISTER"})},
         {"98.5 warn Logic reset the CS12", "100 good CS12 linked to Logic"}},
        {"link arriving after the group has closed",
         {controlCoreEvent({.time = base + 96, .kind = "CC_ATTACH"}),
          controlCoreEvent({.time = base + 99.5, .kind = "CC_REGISTER"})},
         {"96 warn Logic reset the CS12", "99.5 good CS12 linked to Logic"}},
        {"30 s after the link settles",
         {controlCoreEvent({.time = base + 100, .kind = "CC_REGISTER"}),
          controlCoreEvent({.time = base + 130, .kind = "CC_ATTACH"})},
         {"100 good CS12 linked to Logic", "130 info CS12 settling in while Logic loads | normal at launch"}},
        {"31 s after the link is a reset",
         {controlCoreEvent({.time = base + 100, .kind = "CC_REGISTER"}),
          controlCoreEvent({.time = base + 131, .kind = "CC_ATTACH"})},
         {"100 good CS12 linked to Logic", "131 warn Logic reset the CS12"}},
        {"unlink",
         {controlCoreEvent({.time = base + 5, .kind = "CC_UNREGISTER"}),
          controlCoreEvent({.time = base + 6, .kind = "CC"})},
         {"5 info CS12 unlinked from Logic"}},
        {"reset line sorts after a line of the same time",
         {controlCoreEvent({.time = base + 10, .kind = "CC_ATTACH"}),
          event({.time = base + 10, .kind = "JOIN", .fields = {"Keystep"}}),
          event({.time = base + 20, .kind = "SLEEP"})},
         {"10 info Keystep connected", "10 warn Logic reset the CS12", "20 info Mac went to sleep"}},
        {"a restart finds its stop behind a reset line of the same time",
         {controlCoreEvent({.time = base + 10, .kind = "CC_ATTACH"}),
          event({.time = base + 10, .kind = "STOP"}), event({.time = base + 15, .kind = "START"})},
         {"10 info Recorder restarted | off for 5.0 s", "10 warn Logic reset the CS12"}},
        {"restarts merge into the right stops around a reset group",
         {event({.time = base + 9, .kind = "STOP"}),
          controlCoreEvent({.time = base + 10, .kind = "CC_ATTACH"}),
          event({.time = base + 10, .kind = "STOP"}),
          event({.time = base + 10, .kind = "JOIN", .fields = {"Keys"}}),
          controlCoreEvent({.time = base + 11, .kind = "CC_ATTACH"}),
          event({.time = base + 20, .kind = "START"}), event({.time = base + 25, .kind = "START"})},
         {"9 info Recorder restarted | off for 16.0 s", "10 info Recorder restarted | off for 10.0 s",
          "10 info Keys connected", "10 warn Logic reset the CS12 2 times"}},
        {"events out of order around reset groups",
         {event({.time = base + 20, .kind = "STOP"}),
          controlCoreEvent({.time = base + 5, .kind = "CC_ATTACH"}),
          event({.time = base + 5, .kind = "WAKE"}),
          controlCoreEvent({.time = base + 30, .kind = "CC_ATTACH"}),
          event({.time = base + 1, .kind = "WAKE"}), event({.time = base + 40, .kind = "START"})},
         {"1 info Mac woke up", "5 info Mac woke up", "5 warn Logic reset the CS12",
          "20 info Recorder restarted | off for 20.0 s", "30 warn Logic reset the CS12"}},
        {"an earlier line inside a group",
         {event({.time = base + 20, .kind = "SLEEP"}),
          controlCoreEvent({.time = base + 5, .kind = "CC_ATTACH"}),
          event({.time = base + 5, .kind = "WAKE"}),
          controlCoreEvent({.time = base + 6, .kind = "CC_ATTACH"}),
          event({.time = base + 1, .kind = "WAKE"})},
         {"1 info Mac woke up", "5 info Mac woke up", "5 warn Logic reset the CS12 2 times",
          "20 info Mac went to sleep"}},
    });
}

// A reset names a port change as its cause if that change came at most 5 s before the group's
// first attach: 4 and 5 s count, 6 s does not. A change at 101, between attaches at 100 and 102,
// is no cause, because the group began before it. With changes at 96 and 97 the newer one is
// named.
TEST(Timeline, ResetCause) {
    // Takes an offset from base, unlike the events written out by hand, which give the full time.
    auto who = [](double t, const char* whoName) {
        // The first field stands before the colon in the line's reason, the second after it and
        // again behind "by" in the reset line, and the third is the change itself. With just two
        // fields there is neither a line nor a cause.
        return event(
            {.time = base + t, .kind = "MIDI_WHO", .fields = {"Claude", whoName, "IAC Bus 2 added"}});
    };
    // Rows built by the helper expect a warn line, while the handwritten one with "app" and "Port
    // 1 removed" expects info. Changing the helper's fixed fields can therefore change the level
    // that these rows must expect.
    check({
        {"change 4 s before",
         {who(96, "claude (pid 7)"), controlCoreEvent({.time = base + 100, .kind = "CC_ATTACH"})},
         {"96 warn MIDI ports changed: IAC Bus 2 added | Claude: claude (pid 7)",
          "100 warn Logic reset the CS12 | right after MIDI ports changed (IAC Bus 2 added), by claude (pid "
          "7)"}},
        {"change 5 s before",
         {who(95, "a"), controlCoreEvent({.time = base + 100, .kind = "CC_ATTACH"})},
         {"95 warn MIDI ports changed: IAC Bus 2 added | Claude: a",
          "100 warn Logic reset the CS12 | right after MIDI ports changed (IAC Bus 2 added), by a"}},
        {"change 6 s before",
         {who(94, "a"), controlCoreEvent({.time = base + 100, .kind = "CC_ATTACH"})},
         {"94 warn MIDI ports changed: IAC Bus 2 added | Claude: a", "100 warn Logic reset the CS12"}},
        {"change after the first attach",
         {controlCoreEvent({.time = base + 100, .kind = "CC_ATTACH"}), who(101, "a"),
          controlCoreEvent({.time = base + 102, .kind = "CC_ATTACH"})},
         {"100 warn Logic reset the CS12 2 times",
          "101 warn MIDI ports changed: IAC Bus 2 added | Claude: a"}},
        {"the newer of two",
         {who(96, "old"),
          event({.time = base + 97, .kind = "MIDI_WHO", .fields = {"app", "new", "Port 1 removed"}}),
          controlCoreEvent({.time = base + 100, .kind = "CC_ATTACH"})},
         {"96 warn MIDI ports changed: IAC Bus 2 added | Claude: old",
          "97 info MIDI ports changed: Port 1 removed | app: new",
          "100 warn Logic reset the CS12 | right after MIDI ports changed (Port 1 removed), by new"}},
        {"short port change is no line and no cause",
         {event({.time = base + 98, .kind = "MIDI_WHO", .fields = {"Claude", "x"}}),
          controlCoreEvent({.time = base + 100, .kind = "CC_ATTACH"})},
         {"100 warn Logic reset the CS12"}},
    });
}

// A START at most 30 s after a STOP turns that stop's line into "Recorder restarted" at the stop's
// time, with the gap to one decimal: 12.34 becomes 12.3 s. At 31 s both lines stay, and the stop
// is a warning. A stop merges once, so a second START gets its own line, and of several stops the
// newest is taken.
TEST(Timeline, RecorderRestartsAndLogicQuits) {
    // Run times are cut to whole minutes: 330 s gives 5 mins, 90 s gives 1 min, 30 s gives 0 mins.
    // Pids pair each end with its own start, so in a restart at 330 the copy 2002 ending at 400
    // ran 70 s, or 1 min. A PROC_RUNNING does not replace a known start: the end at 150 counts
    // from 0, not from 100, and gives 2 mins. An unknown start leaves the length out even if a
    // field says "ran 9000 s". A repeated end after 0.5 s is swallowed; after 1 s it is a line of
    // its own.
    check({
        {"restart merges",
         {event({.time = base, .kind = "STOP"}), event({.time = base + 12.34, .kind = "START"})},
         {"0 info Recorder restarted | off for 12.3 s"}},
        {"30 s still merges",
         {event({.time = base, .kind = "STOP"}), event({.time = base + 30, .kind = "START"})},
         {"0 info Recorder restarted | off for 30.0 s"}},
        {"31 s does not",
         {event({.time = base, .kind = "STOP"}), event({.time = base + 31, .kind = "START"})},
         {"0 warn Recorder stopped", "31 info Recorder started"}},
        {"each stop merges once",
         {event({.time = base, .kind = "STOP"}), event({.time = base + 5, .kind = "START"}),
          event({.time = base + 10, .kind = "START"})},
         {"0 info Recorder restarted | off for 5.0 s", "10 info Recorder started"}},
        {"the newest stop merges",
         {event({.time = base, .kind = "STOP"}), event({.time = base + 40, .kind = "STOP"}),
          event({.time = base + 45, .kind = "START"}), event({.time = base + 50, .kind = "START"})},
         {"0 warn Recorder stopped", "40 info Recorder restarted | off for 5.0 s",
          "50 info Recorder started"}},
        {"quit after 5 min",
         {event({.time = base, .kind = "PROC_START", .fields = {"Logic Pro"}}),
          event({.time = base + 330, .kind = "PROC_END", .fields = {"Logic Pro"}})},
         {"0 info Logic opened", "330 info Logic quit after 5 mins"}},
        {"quit after 1 min",
         {event({.time = base, .kind = "PROC_RUNNING", .fields = {"Logic Pro"}}),
          event({.time = base + 90, .kind = "PROC_END", .fields = {"Logic Pro"}})},
         {"0 info Logic was already open", "90 info Logic quit after 1 min"}},
        {"quit after 0 min",
         {event({.time = base, .kind = "PROC_START", .fields = {"Logic Pro"}}),
          event({.time = base + 30, .kind = "PROC_END", .fields = {"Logic Pro"}})},
         {"0 info Logic opened", "30 info Logic quit after 0 mins"}},
        {"quit without a start",
         {event({.time = base + 10, .kind = "PROC_END", .fields = {"Logic Pro"}})},
         {"10 info Logic quit"}},
        {"two watchers report one quit",
         {event({.time = base, .kind = "PROC_START", .fields = {"Logic Pro"}}),
          event({.time = base + 60, .kind = "PROC_END", .fields = {"Logic Pro"}}),
          event({.time = base + 60.5, .kind = "PROC_END", .fields = {"Logic Pro"}})},
         {"0 info Logic opened", "60 info Logic quit after 1 min"}},
        {"a second quit 1 s later is its own line",
         {event({.time = base + 60, .kind = "PROC_END", .fields = {"Logic Pro"}}),
          event({.time = base + 61, .kind = "PROC_END", .fields = {"Logic Pro"}})},
         {"60 info Logic quit", "61 info Logic quit"}},
        {"restart: the new copy's start, then the old one's end",
         {event({.time = base, .kind = "PROC_START", .fields = {"Logic Pro", "pid 2001"}}),
          event({.time = base + 330, .kind = "PROC_START", .fields = {"Logic Pro", "pid 2002"}}),
          event({.time = base + 330, .kind = "PROC_END", .fields = {"Logic Pro", "pid 2001", "ran 330 s"}}),
          event({.time = base + 400, .kind = "PROC_END", .fields = {"Logic Pro", "pid 2002", "ran 70 s"}})},
         {"0 info Logic opened", "330 info Logic opened", "330 info Logic quit after 5 mins",
          "400 info Logic quit after 1 min"}},
        {"restart: the old copy's end, then the new one's start",
         {event({.time = base, .kind = "PROC_START", .fields = {"Logic Pro", "pid 2001"}}),
          event({.time = base + 330, .kind = "PROC_END", .fields = {"Logic Pro", "pid 2001", "ran 330 s"}}),
          event({.time = base + 330, .kind = "PROC_START", .fields = {"Logic Pro", "pid 2002"}}),
          event({.time = base + 400, .kind = "PROC_END", .fields = {"Logic Pro", "pid 2002", "ran 70 s"}})},
         {"0 info Logic opened", "330 info Logic quit after 5 mins", "330 info Logic opened",
          "400 info Logic quit after 1 min"}},
        {"the end of a copy whose start is not known",
         {event({.time = base + 330, .kind = "PROC_START", .fields = {"Logic Pro", "pid 2002"}}),
          event({.time = base + 330, .kind = "PROC_END", .fields = {"Logic Pro", "pid 2001", "ran 9000 s"}})},
         {"330 info Logic opened", "330 info Logic quit"}},
        {"a recorder restarted while Logic ran keeps its start",
         {event({.time = base, .kind = "PROC_START", .fields = {"Logic Pro", "pid 2001"}}),
          event({.time = base + 100, .kind = "START"}),
          event({.time = base + 100, .kind = "PROC_RUNNING", .fields = {"Logic Pro", "pid 2001"}}),
          event({.time = base + 150, .kind = "PROC_END", .fields = {"Logic Pro", "pid 2001", "ran 150 s"}})},
         {"0 info Logic opened", "100 info Recorder started", "100 info Logic was already open",
          "150 info Logic quit after 2 mins"}},
        {"other processes",
         {event({.time = base, .kind = "PROC_START", .fields = {"Logic Pro X"}}),
          event({.time = base + 5, .kind = "PROC_END", .fields = {"MainStage"}}),
          event({.time = base + 6, .kind = "PROC_END"})},
         {}},
    });
}

// Words are found anywhere in the name and in any case, with two limits. "usb" with a space and
// digit counts at the start alone, so "USB 2 Speaker" is infrastructure and "My usb 3 thing" is
// not. "lan" must end a word: "LAN." matches, while "Planet" and "lan_9" do not, as a letter or an
// underscore carries the word on.
TEST(Timeline, InfrastructureNames) {
    // Hides the outer Case inside this test; the braces given to check below still build the outer
    // one, since its parameter type decides.
    struct Case {
        const char* name;
        bool infra;
    } cases[] = {{"USB2.0 Hub", true},
                 {"XHCI Root", true},
                 {"Composite Device", true},
                 {"usb 3 device", true},
                 {"USB 2 Speaker", true},
                 {"My usb 3 thing", false},
                 {"AX88179 LAN", true},
                 {"Planet", false},
                 {"lan_9", false},
                 {"Realtek RTL8153", true},
                 {"10/100 Ethernet", true},
                 {"SanDisk Extreme Pro", true},
                 {"Arturia KeyStep 37", false},
                 {"", false},
                 {"Unnamed Device", true},
                 {"IOUSBHostDevice", true},
                 {"GNet adapter", true},
                 {"LAN.", true}};
    for (auto c : cases) EXPECT_EQ(Timeline::isInfra(c.name), c.infra) << c.name;
    // Infrastructure names give no line for a join or a leave. Of five events three lines remain:
    // a join is info, a leave a warning. The LEAVE without fields is treated as an empty name,
    // which is not infrastructure, hence the two spaces in "4 warn  disconnected".
    check({{"joins and leaves",
            {event({.time = base, .kind = "JOIN", .fields = {"USB2.0 HUB"}}),
             event({.time = base + 1, .kind = "JOIN", .fields = {"Arturia KeyStep 37"}}),
             event({.time = base + 2, .kind = "LEAVE", .fields = {"Arturia KeyStep 37"}}),
             event({.time = base + 3, .kind = "LEAVE", .fields = {"usb 2 thing"}}),
             event({.time = base + 4, .kind = "LEAVE"})},
            {"1 info Arturia KeyStep 37 connected", "2 warn Arturia KeyStep 37 disconnected",
             "4 warn  disconnected"}}});
}

// The matcher against the expression it stands for, on names made of the pieces where the two could
// part: each alternative in mixed case, word ends after "lan", digits after "rtl" and "usb ", bytes of
// UTF-8 text.
TEST(Timeline, InfraAgreesWithTheExpression) {
    // The raw string keeps the backslashes for the regex. \b counts letters, digits and the
    // underscore as parts of a word, and ^ binds to the "usb" alternative alone. A change to the
    // matcher's words must be made here as well, or the two will disagree.
    const std::regex expression(
        R"(hub|xhci|root|lan\b|10_100|10/100|rtl\d|composite|iousbhostdevice|extreme pro|gnet|unnamed|^usb \d)",
        std::regex::ECMAScript | std::regex::icase);
    // Some pieces match alone, and others match once joined: "la" and "n", "10/10" and "0", "rtl"
    // and "8", "extreme" and " pro". Pieces such as "hu", "Roo" and "GNE" stay near misses. "usb "
    // followed by "3" matches at the start of a name but not behind another piece. The bytes above
    // 0x7F are negative where char is signed, so they try the word-end check after "lan" with such
    // values.
    const std::vector<std::string> pieces = {"hub",
                                             "HuB",
                                             "hu",
                                             "xHCI",
                                             "root",
                                             "Roo",
                                             "lan",
                                             "LAN",
                                             "lan_",
                                             "lan.",
                                             "lanA",
                                             "la",
                                             "n",
                                             "10_100",
                                             "10/10",
                                             "0",
                                             "rtl",
                                             "RTL",
                                             "8",
                                             "composite",
                                             "IOUSB",
                                             "iousbhostdevice",
                                             "extreme",
                                             " pro",
                                             "Extreme Pro",
                                             "gnet",
                                             "GNE",
                                             "unnamed",
                                             "usb ",
                                             "USB",
                                             "3",
                                             " ",
                                             "_",
                                             "a",
                                             "\xC3\xA9",
                                             "\xE2\x80\xA8",
                                             "-"};
    // The fixed seed gives the same names in each run. The standard defines the output of mt19937
    // exactly, and taking remainders avoids the distribution classes, whose results differ between
    // libraries, so a failing name can be found again on another platform.
    std::mt19937 random(7);
    // About a quarter of the names have two pieces, some 5,000 draws over 37 x 37 = 1,369 pairs,
    // so a given pair is likely to turn up.
    for (int i = 0; i < 20000; ++i) {
        std::string name;
        // One to four pieces, so the name is not empty; the table in InfrastructureNames has the
        // empty name. The remainder is taken while the value is still unsigned, which keeps the
        // count from going negative.
        for (int n = 1 + static_cast<int>(random() % 4); n > 0; --n) name += pieces[random() % pieces.size()];
        // regex_search looks for a match anywhere, as isInfra does; regex_match would demand that
        // the whole name fit.
        EXPECT_EQ(Timeline::isInfra(name), std::regex_search(name, expression)) << name;
    }
}

// Names and fields of any length: a device that reports a name of megabytes gives the same lines and
// cards as any other, in time that grows with the text.
TEST(Timeline, LongTextsGiveTheUsualLinesAndCards) {
    // 5 << 20 is 5,242,880 characters. A run of "k" contains none of the infrastructure words, so
    // the device gets its normal lines. The parentheses matter: braces would ask for a string made
    // of the two listed values.
    const std::string longName(5 << 20, 'k');
    // The telling word stands at the very end, so the matcher has to get through all of the name
    // before it finds it.
    const std::string hubName = longName + " Hub";
    std::string notes;
    // Gives 100,000 x 13 = 1,300,000 characters of the prefix that is taken off a reason. Taking
    // the prefixes off one at a time by copying the rest would move about 65 GB, so slow handling
    // shows up as a test that hardly ends.
    for (int i = 0; i < 100000; ++i) notes += "not checked: ";
    // Puts the events 94 to 100 s back, inside the hour that the card's text speaks of.
    const double now = base + 100;
    // Three leaves of the same device make it one that keeps dropping. The hub's leave and join
    // must add no line, and the press carries the long reason in its third field.
    std::vector<Event> events = {
        event({.time = base, .kind = "JOIN", .fields = {longName}}),
        event({.time = base + 1, .kind = "LEAVE", .fields = {longName, "0x1", "Bus 1"}}),
        event({.time = base + 2, .kind = "LEAVE", .fields = {longName, "0x1", "Bus 1"}}),
        event({.time = base + 3, .kind = "LEAVE", .fields = {longName, "0x1", "Bus 1"}}),
        event({.time = base + 4, .kind = "LEAVE", .fields = {hubName, "0x2", "Bus 1"}}),
        event({.time = base + 5, .kind = "JOIN", .fields = {hubName}}),
        event({.time = base + 6, .kind = "CS12_TRANSPORT", .fields = {"Play", "x", notes + "late"}})};
    auto timeline = Timeline::build(events);
    // The join, three leaves and the press make five lines. ASSERT stops here if the count is off,
    // because the indexes below would otherwise read past the end.
    ASSERT_EQ(timeline.size(), 5u);
    EXPECT_EQ(timeline[0].text, longName + " connected");
    // Index 3 is the last of the three leaves; the hub's events at 4 and 5 left nothing between it
    // and the press.
    EXPECT_EQ(timeline[3].text, longName + " disconnected");
    EXPECT_EQ(timeline[4].text, "Play pressed, not checked");
    // All the repeated prefixes are gone, not just the first, and what follows the last one is
    // kept.
    EXPECT_EQ(timeline[4].why, "late");

    // The values go in by position with the current time first, so this line has to follow any
    // change in the order of Live's members.
    Quaylamp::Live live{now, true, std::nullopt, false, std::nullopt, "", false};
    auto lamp = Quaylamp::evaluate(live, events, {});
    // Guards the index 3 used below, as the size check on the timeline does above.
    ASSERT_EQ(lamp.cards.size(), 4u);
    EXPECT_EQ(lamp.cards[3].headline, longName + " keeps dropping");
    // The count comes from the leaves at 1, 2 and 3, and "Bus 1" from their third field. The hub's
    // single leave is not mentioned.
    EXPECT_EQ(lamp.cards[3].detail, "Dropped in the last hour: " + longName +
                                        " 3 times. On Bus 1. Try another port or cable; a device that drops "
                                        "can take others on the same hub with it.");
}

// Run alone, these are the first calls of isInfra in the process, so anything it sets up on first
// use would be set up from both threads at once. Wrong answers fail here; a race that happens to
// give right answers needs a tool such as ThreadSanitizer to be seen.
TEST(Timeline, InfraIsSafeFromTwoThreads) {
    // Each thread writes its own flag, so the test adds no shared writes of its own. Both start as
    // false, so a missing answer fails.
    bool a = false, b = false;
    std::thread one([&] { a = Timeline::isInfra("Hub"); });
    std::thread two([&] { b = Timeline::isInfra("root"); });
    // The joins must come before the flags are read, since they make the threads' writes visible
    // here. A std::thread destroyed while still joinable would end the program.
    one.join();
    two.join();
    EXPECT_TRUE(a && b);
}

// For overloads, a count is shown when it reads as a number above one: "3" gives x3 and "+2" gives
// x2, while "1", "lots", a missing field and a number of twenty digits, too big for 64 bits, give
// no count. Cause and device are joined by "on", and either can stand alone: "CPU spike on
// Scarlett 2i2", "on X", "y". Empty fields count as missing, so no stray bar appears.
TEST(Timeline, EventTexts) {
    // A press is judged by state and result: Stop while already stopped is info, but Play that
    // "stayed stopped" is bad. "not checked" may come in the second or third field, and its reason
    // moves behind the bar. Events with too few fields give no line: eleven presses make nine
    // lines, and the one-field MIDI_ECHO vanishes. So does an unknown kind such as "NOPE". A loop
    // check that found "0 loops" is good, any other count here is info. The unsorted sleep and
    // wake events must come out by time.
    check({
        {"overloads",
         {event({.time = base, .kind = "AUDIO_OVERLOAD", .fields = {"3", "CPU spike", "Scarlett 2i2"}}),
          event({.time = base + 1, .kind = "AUDIO_OVERLOAD", .fields = {"1"}}),
          event({.time = base + 2, .kind = "AUDIO_OVERLOAD", .fields = {"lots", "", ""}}),
          event({.time = base + 3, .kind = "AUDIO_OVERLOAD"}),
          event({.time = base + 4, .kind = "AUDIO_OVERLOAD", .fields = {"+2", "", "X"}}),
          event({.time = base + 5, .kind = "AUDIO_OVERLOAD", .fields = {"99999999999999999999", "y"}})},
         {"0 bad Audio overload x3 | CPU spike on Scarlett 2i2", "1 bad Audio overload",
          "2 bad Audio overload", "3 bad Audio overload", "4 bad Audio overload x2 | on X",
          "5 bad Audio overload | y"}},
        {"presses",
         {event({.time = base,
                 .kind = "CS12_TRANSPORT",
                 .fields = {"Play", "not judged: next press came too soon"}}),
          event({.time = base + 1,
                 .kind = "CS12_TRANSPORT",
                 .fields = {"Stop", "not checked: Logic Pro Virtual Out not present"}}),
          event({.time = base + 2,
                 .kind = "CS12_TRANSPORT",
                 .fields = {"Play", "was stopped", "STARTED", "Start", "1.5 s window"}}),
          event({.time = base + 3, .kind = "CS12_TRANSPORT", .fields = {"Play", "was playing", "restarted"}}),
          event({.time = base + 4, .kind = "CS12_TRANSPORT", .fields = {"Stop", "was playing", "STOPPED"}}),
          event({.time = base + 5,
                 .kind = "CS12_TRANSPORT",
                 .fields = {"Stop", "was stopped", "stayed stopped"}}),
          event({.time = base + 6,
                 .kind = "CS12_TRANSPORT",
                 .fields = {"Play", "was stopped", "stayed stopped"}}),
          event({.time = base + 7,
                 .kind = "CS12_TRANSPORT",
                 .fields = {"Play", "was stopped", "not checked: odd"}}),
          event({.time = base + 8,
                 .kind = "CS12_TRANSPORT",
                 .fields = {"Stop", "was playing", "kept playing"}}),
          event({.time = base + 9, .kind = "CS12_TRANSPORT", .fields = {"Play", "was stopped"}}),
          event({.time = base + 10, .kind = "CS12_TRANSPORT", .fields = {"Play"}})},
         {"0 info Play pressed, not checked | next press came too soon",
          "1 info Stop pressed, not checked | Logic Pro Virtual Out not present",
          "2 good Play worked: Logic started", "3 good Play worked: Logic restarted",
          "4 good Stop worked: Logic stopped", "5 info Stop pressed, Logic was already stopped",
          "6 bad Play did nothing in Logic | stayed stopped", "7 info Play pressed, not checked | odd",
          "8 bad Stop did nothing in Logic | kept playing"}},
        {"USB",
         {event(
              {.time = base, .kind = "USB_SLOW", .fields = {"Key", "Key runs at USB 2", "Try another port"}}),
          event({.time = base + 1, .kind = "USB_OK", .fields = {"Key", "x", "fixed"}}),
          event({.time = base + 2, .kind = "USB_OK", .fields = {"Key", "x", "unplugged"}}),
          event({.time = base + 3, .kind = "USB_SPEED", .fields = {"Key", "480 Mbps", "5 Gbps"}}),
          event({.time = base + 4, .kind = "USB_SLOW", .fields = {"Key", "short"}})},
         {"0 warn Key runs at USB 2 | Try another port", "1 good Key back to full speed",
          "2 info Key unplugged (it was running slow)", "3 info Key changed speed: 480 Mbps to 5 Gbps"}},
        {"MIDI",
         {event({.time = base, .kind = "MIDI_ECHO", .fields = {"Synth", "Keys", "12", "3 s"}}),
          event({.time = base + 1, .kind = "MIDI_LOOP", .fields = {"Synth", "40 times"}}),
          event({.time = base + 2, .kind = "ECHO_TEST", .fields = {"Synth", "Synth", "x", "same device"}}),
          event({.time = base + 3, .kind = "ECHO_TEST", .fields = {"A", "B", "x", "cable"}}),
          event({.time = base + 4, .kind = "ECHO_TEST_DONE", .fields = {"2.1 s", "0 loops"}}),
          event({.time = base + 5, .kind = "ECHO_TEST_DONE", .fields = {"2.1 s", "2 loops"}}),
          event({.time = base + 6, .kind = "MIDI_ECHO", .fields = {"Synth"}}),
          event({.time = base + 7, .kind = "ECHO_TEST", .fields = {"A", "B", "x"}}),
          event({.time = base + 8, .kind = "ECHO_TEST_DONE", .fields = {"x"}})},
         {"0 warn Synth is sending back what Keys plays: a MIDI loop | 12 notes came back within a minute, 3 "
          "s later. "
          "Turn off MIDI Thru or Soft Thru on Synth, or stop Logic sending Keys to it",
          "1 warn Synth repeated one message 40 times: MIDI going round in a loop | Something sends Synth's "
          "output "
          "back into it. Check MIDI Thru on the device and Logic's MIDI thru",
          "2 warn Loop check: Synth sends back what it receives | MIDI Thru, Soft Thru or USB Thru is on. "
          "With "
          "Logic's MIDI thru on, notes sent to it come straight back",
          "3 warn Loop check: what goes to A comes back from B | A cable or thru chain links them",
          "4 good Loop check: no device sends MIDI back (2.1 s)",
          "5 info Loop check done: 2 loops in 2.1 s"}},
        {"events out of order come out sorted",
         {event({.time = base + 30, .kind = "SLEEP"}), event({.time = base + 10, .kind = "WAKE"}),
          event({.time = base + 40, .kind = "STOP"}), event({.time = base + 20, .kind = "SLEEP"}),
          event({.time = base, .kind = "WAKE"})},
         {"0 info Mac woke up", "10 info Mac woke up", "20 info Mac went to sleep",
          "30 info Mac went to sleep", "40 warn Recorder stopped"}},
        {"machine and recorder",
         {event({.time = base, .kind = "SLEEP"}), event({.time = base + 1, .kind = "WAKE"}),
          event({.time = base + 2, .kind = "STOP"}), event({.time = base + 40, .kind = "START"}),
          event({.time = base + 41, .kind = "NOPE"})},
         {"0 info Mac went to sleep", "1 info Mac woke up", "2 warn Recorder stopped",
          "40 info Recorder started"}},
    });
}

// A recording can hold any number as a time, and the timeline must still be built and printed from
// it.
TEST(Timeline, AbsurdTimesGiveLinesNotFailures) {
    // 1e300 is far beyond the 9.2e18 or so that a 64-bit integer holds, and converting such a
    // double straight to an integer is undefined in C++. The list is also out of time order, and
    // the gap between STOP and START is far too long to merge.
    std::vector<Event> events = {Event(-1e300, Source::hubTrail, "STOP"),
                                 Event(1e300, Source::hubTrail, "START"),
                                 Event(-5e9, Source::controlCore, "CC_ATTACH"),
                                 Event(4e12, Source::hubTrail, "PROC_START", {"Logic Pro"}),
                                 Event(4e12 + 1e15, Source::hubTrail, "PROC_END", {"Logic Pro"})};
    auto items = Timeline::build(events);
    // One line for each event; the size is asserted because index 3 is read below.
    ASSERT_EQ(items.size(), 5u);
    // Asks just for some text, since no exact clock time is laid down for such values.
    for (const auto& item : items) EXPECT_FALSE(item.description(LogTime::named("Europe/Berlin")).empty());
    // Sorted by time the order is STOP, attach, PROC_START, PROC_END, START, so index 3 is the
    // quit. 1e15 / 60 = 16,666,666,666,666.67 is cut to whole minutes, a number that does not fit
    // in 32 bits. Both times lie below 2^53, so their difference is exact.
    EXPECT_EQ(items[3].text, "Logic quit after 16666666666666 mins");
}

TEST(Timeline, ItemTextForm) {
    // A named zone keeps the expected clock time the same whatever zone the test machine is set
    // to.
    const LogTime berlin = LogTime::named("Europe/Berlin");
    // The extra 0.75 s shows that fractions are cut, not rounded: 14:05:09.75 must print as
    // 14:05:09.
    double t = berlin.fromLocal(2026, 3, 1, 14, 5, 9) + 0.75;
    // The outer parentheses are needed because the preprocessor would split the macro's arguments
    // at the commas inside the braces. The empty last member means no reason, so no bar is
    // printed.
    EXPECT_EQ((TimelineItem{t, TimelineItem::Level::good, "CS12 linked to Logic", {}}).description(berlin),
              "14:05:09 good CS12 linked to Logic");
    EXPECT_EQ((TimelineItem{t, TimelineItem::Level::bad, "Audio overload", "on X"}).description(berlin),
              "14:05:09 bad Audio overload | on X");
    EXPECT_EQ(Timeline::plural(1, "min"), "1 min");
    // Zero takes the plural form, which the line "Logic quit after 0 mins" relies on.
    EXPECT_EQ(Timeline::plural(0, "min"), "0 mins");
    // Goes the opposite way to levelText, which lines uses to print levels.
    EXPECT_EQ(TimelineItem::levelFromText("warn"), TimelineItem::Level::warn);
    // The match respects case, and an unknown word gives an empty result instead of some default
    // level.
    EXPECT_EQ(TimelineItem::levelFromText("Warn"), std::nullopt);
}

}  // namespace timelineTests
