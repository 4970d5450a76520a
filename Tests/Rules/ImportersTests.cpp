/*
 * Turns sample text from two kinds of log into Event values and compares them field by field:
 * tab-separated HubtrailLog lines that carry a full date, and ControlCoreLog lines stamped only
 * with a time of day. Expected and parsed times go through the same fixed zone, so they can be
 * compared exactly on a machine in any zone. HubtrailLog is checked line by line, as a whole text
 * and as sorted lines numbered one at a time, and the last two must agree. ControlCoreLog is
 * handed the moment of reading, because each line's date is worked out from it.
 */
#include <gtest/gtest.h>

#include "Importers.hpp"
#include "Support/TestEnv.hpp"

namespace importersTests {

using namespace roomtrace;

namespace {
const LogTime kBerlin = LogTime::named("Europe/Berlin");
// The text must be a readable date and time: the optional is dereferenced unchecked, which is
// undefined when it is empty.
double at(const char* text) { return *kBerlin.parse(text); }
}  // namespace

TEST(HubtrailLog, ParsesLines) {
    struct Case {
        // A std::string rather than a char pointer because one row holds NUL bytes. Its length is
        // spelled out: 23 bytes of time, a tab, 6 for the kind, a tab and 5 for the field make 36.
        std::string line;
        std::optional<Event> event;
    } cases[] = {
        {"2025-03-14 21:07:05.250\tSTOP", Event(at("2025-03-14 21:07:05.25"), Source::hubTrail, "STOP")},
        {"2025-03-14 21:07:05.250\tSTOP\t",
         Event(at("2025-03-14 21:07:05.25"), Source::hubTrail, "STOP", {""})},
        {"2025-03-14 21:07:05\tJOIN\tKeys\t\tx",
         Event(at("2025-03-14 21:07:05"), Source::hubTrail, "JOIN", {"Keys", "", "x"})},
        {std::string("2025-03-14 21:07:05.000\tLE\0AVE\tK\0eys", 36),
         Event(at("2025-03-14 21:07:05"), Source::hubTrail, "LEAVE", {"Keys"})},
        {"2025-03-14 21:07:05.000 STOP", std::nullopt},
        {"# hubtrail log", std::nullopt},
        {"2025-03-14 21:07:05.000", std::nullopt},
    };
    // NUL bytes are dropped before the fields are compared, and a tab directly after the kind
    // already opens a field, so "STOP" has none while "STOP" plus a tab has one empty field.
    for (auto& c : cases) EXPECT_EQ(HubtrailLog::parseLine(c.line, kBerlin), c.event) << c.line;
}

TEST(HubtrailLog, SortsStablyAndNumbers) {
    std::string text =
        "2025-03-14 21:07:06.000\tB\r\n"
        "2025-03-14 21:07:05.000\tA\tfirst\n"
        "2025-03-14 21:07:05.000\tA\tsecond\n"
        "garbage line\n"
        "2025-03-14 21:07:04.000\tR\n2025-03-14 21:07:04.000\tR\n2025-03-14 21:07:04.000\tR";
    auto numbered = HubtrailLog::parse(text, kBerlin, true);
    ASSERT_EQ(numbered.size(), 6u);
    std::vector<std::string> order;
    std::vector<std::int64_t> seqs;
    for (auto& e : numbered) {
        // Only the A events have fields. Their subjects tell the two equal times apart and so show
        // that sorting kept their input order.
        order.push_back(e.kind + (e.fields.empty() ? "" : e.subject()));
        seqs.push_back(e.seq);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"R", "R", "R", "Afirst", "Asecond", "B"}));
    // Only identical events count up: the three R lines get 0, 1 and 2, while the two A lines
    // share a time but differ in their field, so each starts at 0.
    EXPECT_EQ(seqs, (std::vector<std::int64_t>{0, 1, 2, 0, 0, 0}));
    EXPECT_TRUE(numbered.back().fields.empty());  // the CR ended the line
    for (auto& e : HubtrailLog::parse(text, kBerlin, false)) EXPECT_EQ(e.seq, 0);
}

TEST(ControlCoreLog, Kinds) {
    EXPECT_EQ(ControlCoreLog::kind("Attached client 3"), ControlCoreLog::Kind::attach);
    EXPECT_EQ(ControlCoreLog::kind("Registered Logic"), ControlCoreLog::Kind::registerLogic);
    EXPECT_EQ(ControlCoreLog::kind("Unregistering all"), ControlCoreLog::Kind::unregister);
    // The match is on the start of the message and is case-sensitive.
    EXPECT_EQ(ControlCoreLog::kind("registered Logic"), ControlCoreLog::Kind::other);
    EXPECT_EQ(ControlCoreLog::rawValue(ControlCoreLog::Kind::registerLogic), "CC_REGISTER");
    EXPECT_EQ(ControlCoreLog::kindFromRaw("CC"), ControlCoreLog::Kind::other);
    EXPECT_EQ(ControlCoreLog::kindFromRaw("cc"), std::nullopt);
}

// Dating starts at the last line and works towards the first. In the first row 00:05:00 fits
// today, the 15th; 23:59:30 lies more than an hour after it, so it moves to the 14th. The 11:30
// and 11:00 row steps back only half an hour, so both stay on one day and keep their input order.
TEST(ControlCoreLog, DatesLinesBackwardsAcrossMidnight) {
    struct Case {
        const char* now;
        std::vector<std::string> lines;
        std::vector<std::string> dated;
    } cases[] = {
        {"2025-03-15 00:10:00",
         {"[23:59:30] a", "[00:05:00] b"},
         {"2025-03-14 23:59:30", "2025-03-15 00:05:00"}},
        {"2025-03-15 23:00:00",
         {"[22:00:00] a", "[01:00:00] b"},
         {"2025-03-14 22:00:00", "2025-03-15 01:00:00"}},
        {"2025-03-15 12:00:00", {"[12:01:00] a"}, {"2025-03-15 12:01:00"}},
        {"2025-03-15 12:00:00", {"[12:01:01] a"}, {"2025-03-14 12:01:01"}},
        {"2025-03-15 12:00:00",
         {"[11:30:00] a", "[11:00:00] b"},
         {"2025-03-15 11:30:00", "2025-03-15 11:00:00"}},
        {"2025-03-15 00:00:30", {"[23:59:50] a"}, {"2025-03-14 23:59:50"}},
    };
    for (auto& c : cases) {
        std::vector<std::string_view> lines(c.lines.begin(), c.lines.end());
        // The limit is in hours; 9600 is 400 days, so no line here is dropped for its age.
        auto events = ControlCoreLog::parse(lines, at(c.now), 9600, kBerlin, false);
        std::vector<std::string> dated;
        for (auto& e : events) dated.push_back(kBerlin.format(e.time).substr(0, 19));
        EXPECT_EQ(dated, c.dated) << c.now;
    }
}

TEST(ControlCoreLog, ShapesLimitsAndNumbering) {
    // Read at 11:10 with a limit of one hour, the cutoff is 10:10. The 10:00 line is the first one
    // beyond it and is still taken; 09:30 and 09:00 are not. The continuation has no stamp and
    // gives no event.
    std::string text =
        "[09:00:00] old one\n[09:30:00] older\n[10:00:00] Registered Logic\n  continuation\n"
        "[10:30:00]\n[10:45:00] \n[11:00:00] Attached client\n[11:00:00] Attached client\n";
    auto events = ControlCoreLog::parse(text, at("2025-03-15 11:10:00"), 1, kBerlin, true);
    std::vector<std::string> got;
    for (auto& e : events) got.push_back(e.kind + "|" + e.subject() + "|" + std::to_string(e.seq));
    // The last hour plus the first line older than it; the 10-byte line is no event.
    EXPECT_EQ(got, (std::vector<std::string>{"CC_REGISTER|Registered Logic|0", "CC||0",
                                             "CC_ATTACH|Attached client|0", "CC_ATTACH|Attached client|1"}));
    EXPECT_EQ(events.front().source, Source::controlCore);
}

// ControlCore's words are outside text: cleaned where they are read, before their kind is, so ESC, BEL and
// the like never reach a report and a TAB never splits a field; a clean line is kept byte for byte.
TEST(ControlCoreLog, MessagesAreCleanedBeforeTheirKindIsRead) {
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        // A TAB becomes a blank, so "Registered TAB Logic" still gets its kind. Other control
        // characters each become one U+FFFD, including the two-byte U+009B, and one inside a word
        // breaks the match: "Unregister ESC ing" is plain CC.
        std::string message, kind, stored;
    } cases[] = {
        {"Registered Logic Pro \xc3\xa9  (2) ", "CC_REGISTER", "Registered Logic Pro \xc3\xa9  (2) "},
        {"Registered\tLogic\x1b]0;x\x07", "CC_REGISTER", "Registered Logic" + fffd + "]0;x" + fffd},
        {"Attached\tclient", "CC_ATTACH", "Attached client"},
        {"Unregister\x1bing", "CC", "Unregister" + fffd + "ing"},
        {"\xc2\x9b\x7f", "CC", fffd + fffd},
    };
    for (const auto& c : cases) {
        auto events = ControlCoreLog::parse("[10:00:00] " + c.message + "\n", at("2025-03-15 11:10:00"), 1,
                                            kBerlin, false);
        ASSERT_EQ(events.size(), 1u) << c.message;
        EXPECT_EQ(events[0].kind, c.kind) << c.message;
        EXPECT_EQ(events[0].fields, std::vector<std::string>{c.stored}) << c.message;
    }
}

TEST(HubtrailLog, SortedLinesGiveTheSameEventsAsParse) {
    // The literal is split after the NUL because "\05" would be read as a single octal escape.
    static const char kRaw[] =
        "2025-03-14 21:07:06.000\tB\n"
        "2025-03-14 21:07:05.000\tA\tx\n"
        "2025-03-14 21:07:05.000\tA\tx\n"
        "2025-03-14 21:07:0\0"
        "5.000\tA\tx\n"
        "2025-03-14 21:07:05.0004\tA\tx\n"
        "2025-03-14 21:07:05 no tab\n"
        "bad\ttime\n"
        "2025-03-14 21:07:04\tC\t";
    // The explicit size keeps the bytes after the embedded NUL and leaves out the terminator.
    std::string text(kRaw, sizeof kRaw - 1);
    std::vector<Event> streamed;
    RunNumberer numberer;
    for (auto& line : HubtrailLog::sortedLines(text, kBerlin)) {
        auto event = *HubtrailLog::parseLine(line.line, kBerlin);
        EXPECT_EQ(event.time, line.time);
        // One numberer serves the whole loop, fed in sorted order, because repeats are counted
        // across lines. The four A lines all fall on 21:07:05.000 once the NUL is dropped and
        // .0004 is rounded.
        event.seq = numberer.next(event);
        streamed.push_back(event);
    }
    auto parsed = HubtrailLog::parse(text, kBerlin, true);
    EXPECT_EQ(parsed.size(), 6u);
    EXPECT_EQ(streamed, parsed);
}

}  // namespace importersTests
