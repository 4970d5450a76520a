/*
 * Checks how a burst of MIDI port changes is put down to a cause: a Claude session, the user
 * working in Logic, hardware, or nothing known. A test passes the changes, a context of time,
 * sessions and Logic's age, and a Memory to attribute, then compares the lines it returns. The
 * Memory carries owners from one call to the next, so a test either starts with a new one or fills
 * it on purpose. The last tests cover the text limits of a line and the helpers that read names.
 */
#include <gtest/gtest.h>

#include "PortCause.hpp"

using namespace roomtrace;

namespace roomtrace::PortCause {
// GoogleTest finds this through argument-dependent lookup, so it must stay in the namespace of
// Line. It prints the shortened fields, so lines that differ only past those limits look alike in
// a failure message.
void PrintTo(const Line& line, std::ostream* out) {
    *out << line.cls << " | ";
    for (const auto& field : line.fields()) *out << field << " | ";
}
// Without std::fixed the time would print in scientific notation and lose its last digits.
void PrintTo(const Memory::Owner& owner, std::ostream* out) {
    *out << owner.cls << " / " << owner.who << " / " << std::fixed << owner.at;
}
}  // namespace roomtrace::PortCause

namespace portCauseTests {

using namespace roomtrace::PortCause;

namespace {
// The tests read no clock; ages are set by subtracting from this value.
constexpr double now = 1700000000.0;
// Marks a port made by a program. Other owner texts lead to the hardware rule, even a bare
// question mark.
const std::string app = "virtual (app port)";

// The summary is display text and is not checked against youngest: a session with youngest 30 may
// still show "sleep[10] 5s".
Session session(std::string name, std::int64_t youngest, std::string commands = " sleep10",
                std::vector<std::string> summary = {"sleep[10] 5s"}) {
    return Session{std::move(name), youngest, std::move(commands), std::move(summary)};
}

struct Case {
    const char* name;
    std::vector<Change> changes;
    std::vector<Session> sessions;
    // Seconds since Logic started; empty means that it is closed.
    std::optional<std::int64_t> logic;
    std::vector<Line> lines;
};

// Takes the memory by reference because attribute reads and extends it, so the caller decides what
// is remembered beforehand.
void check(const Case& c, Memory& memory) {
    EXPECT_EQ(attribute(c.changes, Context{now, c.sessions, c.logic}, memory), c.lines) << c.name;
}
}  // namespace

// The cases fix the limits between the rules. Logic counts as loading its plugins at 60 s and as
// merely open at 61 s. A session whose youngest command is 10 s old is a likely cause even with
// Logic open, while at 15 s and 20 s sessions are only possible ones. One of Logic's own ports
// claims the whole burst, including the port of another program.
TEST(PortCause, RulesForFreshPorts) {
    // The sessions are passed with beta first, yet the expected texts start with alpha: they are
    // reported by name.
    const std::vector<Session> ageing = {session("beta", 20, " sleep10", {"sleep[2] 20s"}),
                                         session("alpha", 15, " tail-f", {"tail[1] 15s"})};
    const std::string running = "alpha: tail[1] 15s; beta: sleep[2] 20s";
    const Case cases[] = {
        {"nothing changed", {}, {}, std::nullopt, {}},
        {"MCP server's port",
         {{"Corvelle2 MCP", app}},
         {},
         std::nullopt,
         {{"Claude",
           {"Corvelle2 MCP server"},
           {"Corvelle2 MCP"},
           {"port name belongs to a Claude MCP server"}}}},
        {"Logic's ports with another program's",
         {{"Logic Pro Virtual Out", app}, {"Synth Plug", app}, {"Logic Pro Virtual In", app}},
         {},
         std::nullopt,
         {{"You",
           {"Logic", "Logic opening or quitting"},
           {"Logic Pro Virtual Out", "Synth Plug", "Logic Pro Virtual In"},
           {"Logic's own port", "Logic's own ports changed in the same burst"}}}},
        {"hardware drivers",
         {{"Interface", "com.vendor.usbmidi"},
          {"Pad", "com.apple.BluetoothMIDI"},
          {"Session 1", "com.apple.NetworkMIDI"},
          {"?", "?"}},
         {},
         std::nullopt,
         {{"Hardware or system",
           {"Bluetooth device", "device driver", "network MIDI"},
           {"Interface", "Pad", "Session 1", "?"},
           {"?", "com.apple.BluetoothMIDI", "com.apple.NetworkMIDI", "com.vendor.usbmidi"}}}},
        {"nothing explains it",
         {{"Foo", app}},
         {},
         std::nullopt,
         {{"Unknown", {"no Claude command running, Logic closed"}, {"Foo"}, {}}}},
        {"Logic just started",
         {{"Foo", app}},
         {},
         30,
         {{"You", {"Logic loading its plugins"}, {"Foo"}, {"Logic started 30 s ago"}}}},
        {"Logic just started, Claude too",
         {{"Foo", app}},
         ageing,
         60,
         {{"You",
           {"Logic loading its plugins"},
           {"Foo"},
           {"Logic started 60 s ago; Claude also running: " + running}}}},
        {"Logic open a while",
         {{"Foo", app}},
         {},
         61,
         {{"You", {"a plugin in Logic (likely)"}, {"Foo"}, {"Logic open, no Claude command running"}}}},
        {"Logic open, old Claude commands",
         {{"Foo", app}},
         ageing,
         61,
         {{"You",
           {"a plugin in Logic (likely)"},
           {"Foo"},
           {"Logic open; only long-running Claude commands: " + running}}}},
        {"old Claude commands, Logic closed",
         {{"Foo", app}},
         ageing,
         std::nullopt,
         {{"Claude",
           {"alpha (possible)", "beta (possible)"},
           {"Foo"},
           {"Claude commands running (age): " + running}}}},
        {"one young session wins even with Logic open",
         {{"Foo", app}},
         {session("beta", 20, " x", {"x[2] 20s"}), session("alpha", 10, " y", {"y[1] 10s"})},
         61,
         {{"Claude",
           {"alpha (likely)"},
           {"Foo"},
           {"Claude commands running (age): alpha: y[1] 10s; beta: x[2] 20s"}}}},
        {"port named after a command",
         {{"Corvelle2 Synth Out", app}},
         {session("zed", 30, " python3corvelle2synth.py", {"python3[7] 30s"}), session("amy", 30, " ls")},
         std::nullopt,
         {{"Claude",
           {"zed (likely)"},
           {"Corvelle2 Synth Out"},
           {"port name matches a command it is running: amy: sleep[10] 5s; zed: python3[7] 30s"}}}},
    };
    for (const auto& c : cases) {
        // A new memory for each case; otherwise Foo, which many cases use, would be answered from
        // the attribution of an earlier one.
        Memory memory;
        check(c, memory);
    }
}

TEST(PortCause, RunningTextListsSixCommandsPerSession) {
    Memory memory;
    // The seventh command is dropped without any sign that more were running.
    Case c{"six of seven",
           {{"Foo", app}},
           {session("s", 1, " a",
                    {"a[1] 1s", "b[2] 1s", "c[3] 1s", "d[4] 1s", "e[5] 1s", "f[6] 1s", "g[7] 1s"})},
           std::nullopt,
           {{"Claude",
             {"s (likely)"},
             {"Foo"},
             {"Claude commands running (age): s: a[1] 1s b[2] 1s c[3] 1s d[4] 1s e[5] 1s f[6] 1s"}}}};
    check(c, memory);
}

TEST(PortCause, RemembersOwnersOfProgramPorts) {
    Memory memory;
    // Of the four ports only two are remembered: one with a driver as its owner and one named with
    // a question mark are left out.
    attribute({{"Corvelle2 MCP", app}, {"Foo", app}, {"Interface", "com.vendor"}, {"?", app}},
              Context{now, {}, 30}, memory);
    EXPECT_EQ(memory.owners, (std::map<std::string, Memory::Owner>{
                                 {"Corvelle2 MCP", {"Claude", "Corvelle2 MCP server", now}},
                                 {"Foo", {"You", "Logic loading its plugins", now}}}));

    // An existing entry is never replaced, and a remembered port keeps its first attribution.
    auto lines =
        attribute({{"Corvelle2 MCP", app}}, Context{now + 100, {session("s", 1)}, std::nullopt}, memory);
    // The evidence shows that the memory is asked before the rule for server names, which would
    // also have matched. The running session changes nothing.
    EXPECT_EQ(lines, (std::vector<Line>{{"Claude",
                                         {"Corvelle2 MCP server"},
                                         {"Corvelle2 MCP"},
                                         {"same port name was tagged when it appeared"}}}));
    // Reusing an entry does not renew its time.
    EXPECT_EQ(memory.owners.at("Corvelle2 MCP").at, now);
}

TEST(PortCause, PossibleOwnerIsReconsideredWhileSessionsRun) {
    // Only the guess marked possible is open to a second look, and only while a session runs. The
    // likely one for Bar stands even then.
    const Memory start{{{"Foo", {"Claude", "old (possible)", now - 50}},
                        {"Bar", {"You", "a plugin in Logic (likely)", now - 50}}}};
    const std::string tagged = "same port name was tagged when it appeared";
    const Case cases[] = {
        {"no session: reused",
         {{"Foo", app}},
         {},
         std::nullopt,
         {{"Claude", {"old (possible)"}, {"Foo"}, {tagged}}}},
        {"session running: afresh",
         {{"Foo", app}},
         {session("new", 3)},
         std::nullopt,
         {{"Claude", {"new (likely)"}, {"Foo"}, {"Claude commands running (age): new: sleep[10] 5s"}}}},
        {"the user's port is always reused",
         {{"Bar", app}},
         {session("new", 3)},
         std::nullopt,
         {{"You", {"a plugin in Logic (likely)"}, {"Bar"}, {tagged}}}},
        {"a device's port ignores the memory",
         {{"Bar", "com.vendor"}},
         {},
         std::nullopt,
         {{"Hardware or system", {"device driver"}, {"Bar"}, {"com.vendor"}}}},
    };
    for (const auto& c : cases) {
        // Each case works on its own copy, since attribute may add to it.
        Memory memory = start;
        check(c, memory);
    }
}

// A port without an entry of its own takes over the attribution of a numbered sibling tagged
// shortly before. At 9.5 s this still holds, and the age is shown rounded as 10 s; at 11 s the
// port is judged by itself and comes out as unknown.
TEST(PortCause, FamilyFollowsARecentSibling) {
    struct FamilyCase {
        double ageOfFirst;
        std::vector<Line> lines;
    } cases[] = {
        {4,
         {{"You",
           {"Logic loading its plugins"},
           {"Foo Synth Port 2"},
           {"same app as Foo Synth Port 1, tagged 4 s earlier"}}}},
        {9.5,
         {{"You",
           {"Logic loading its plugins"},
           {"Foo Synth Port 2"},
           {"same app as Foo Synth Port 1, tagged 10 s earlier"}}}},
        {11, {{"Unknown", {"no Claude command running, Logic closed"}, {"Foo Synth Port 2"}, {}}}},
    };
    for (const auto& c : cases) {
        Memory memory;
        attribute({{"Foo Synth Port 1", app}}, Context{now - c.ageOfFirst, {}, 30}, memory);
        EXPECT_EQ(attribute({{"Foo Synth Port 2", app}}, Context{now, {}, std::nullopt}, memory), c.lines)
            << c.ageOfFirst;
    }
}

TEST(PortCause, SiblingIsTheLatestOfItsFamily) {
    // Port 3 wins over Port 1 because it was tagged 2 s ago and not 8 s ago. The Bar entry is
    // newer still but belongs to another family. Families ignore case, and the evidence keeps the
    // spelling of the remembered name.
    Memory memory{{{"Foo Synth Port 1", {"You", "early", now - 8}},
                   {"Foo Synth Port 3", {"Claude", "late (likely)", now - 2}},
                   {"Bar Synth Port 1", {"You", "other family", now - 1}}}};
    auto lines = attribute({{"foo synth port 9", app}}, Context{now, {}, std::nullopt}, memory);
    EXPECT_EQ(lines, (std::vector<Line>{{"Claude",
                                         {"late (likely)"},
                                         {"foo synth port 9"},
                                         {"same app as Foo Synth Port 3, tagged 2 s earlier"}}}));
}

TEST(PortCause, MemoryPastItsLimitIsEmptied) {
    // With 499 entries the new port makes 500, which are kept. With 500 it makes 501, and
    // everything goes, the new entry included; the line itself is still returned.
    for (std::size_t held : {499u, 500u}) {
        Memory memory;
        for (std::size_t i = 0; i < held; ++i) memory.owners["p" + std::to_string(i)] = {"You", "x", now};
        auto lines = attribute({{"Corvelle2 MCP", app}}, Context{now, {}, std::nullopt}, memory);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].cls, "Claude");
        EXPECT_EQ(memory.owners.size(), held == 499 ? 500u : 0u) << held;
    }
}

TEST(PortCauseLine, FieldsCapPortsAndEvidence) {
    Line line{"You", {"a", "b"}, {}, {}};
    for (int i = 1; i <= 11; ++i) line.ports.push_back("p" + std::to_string(i));
    // The joined evidence is cut at 400 characters: 300, plus 3 for the separator, leaves 97 of
    // the second text before the dots.
    line.evidence = {std::string(300, 'x'), std::string(150, 'y')};
    auto fields = line.fields();
    ASSERT_EQ(fields.size(), 4u);
    EXPECT_EQ(fields[0], "You");
    EXPECT_EQ(fields[1], "a, b");
    EXPECT_EQ(fields[2], "p1, p2, p3, p4, p5, p6, p7, p8 +3");
    EXPECT_EQ(fields[3], std::string(300, 'x') + " | " + std::string(97, 'y') + "...");

    line.ports.resize(8);
    // The limit counts characters, not bytes: the two-byte one is the 400th and stays whole, and
    // only the z is cut.
    line.evidence = {std::string(399, 'x') + "\xC3\xA9" + "z"};  // a two-byte character at the cut
    fields = line.fields();
    EXPECT_EQ(fields[2], "p1, p2, p3, p4, p5, p6, p7, p8");
    EXPECT_EQ(fields[3], std::string(399, 'x') + "\xC3\xA9...");

    // The inner parentheses keep the macro from splitting its arguments at the commas within the
    // braces. Without evidence the fourth field is empty but still there.
    EXPECT_EQ((Line{"Unknown", {"w"}, {"p"}, {}}.fields()),
              (std::vector<std::string>{"Unknown", "w", "p", ""}));
}

TEST(PortCauseHelpers, HarmlessAndProgramNames) {
    // Surrounding blanks and one pair of parentheses are ignored, and an empty text counts as
    // harmless. The rest must match in full and in case, so "sleep 10" and "Sleep" do not.
    struct Harmless {
        const char* text;
        bool harmless;
    } harmlessCases[] = {{"(sleep)", true},   {"  grep\t", true},   {"   ", true},    {"", true},
                         {"sleep 10", false}, {"((sleep))", false}, {"Sleep", false}, {"node", false}};
    for (const auto& c : harmlessCases) EXPECT_EQ(isHarmless(c.text), c.harmless) << c.text;

    // Blanks within the path of an application do not end the name, but the options after it do.
    struct Exe {
        const char* command;
        const char* name;
    } exeCases[] = {
        {"/Applications/Logic Pro X.app/Contents/MacOS/Logic Pro X -psn_0_1 -x", "Logic Pro X"},
        {"/usr/bin/python3", "python3"},
        {"node  server.js", "node"},
        {"  ./run.sh --fast", "run.sh"},
        {"", ""},
        {"   ", ""},
    };
    for (const auto& c : exeCases) EXPECT_EQ(exeName(c.command), c.name) << c.command;
}

TEST(PortCauseHelpers, FamiliesAndNameMatches) {
    // A family is the name in lower case, with runs of blanks made one and the closing number
    // removed. Without such a number there is no family.
    EXPECT_EQ(family("Foo Synth Port 1"), "foo synth port");
    EXPECT_EQ(family("  Foo   Synth  2 "), "foo synth");
    EXPECT_EQ(family("Foo Synth"), std::nullopt);
    EXPECT_EQ(family(""), std::nullopt);

    // Both sessions contain the first word of "Corvelle2 MCP", and beta wins by name although zeta
    // comes first in the list. The word mcp alone finds nothing, even though it occurs in zeta's
    // command.
    const std::vector<Session> sessions = {session("zeta", 1, " corvelle2mcp"),
                                           session("beta", 1, " tools/corvelle2 run")};
    struct Match {
        const char* port;
        std::optional<std::string> session;
    } cases[] = {
        {"Corvelle2 MCP", "beta"},                // first kept word, sessions by name
        {"Test MIDI Port Output", std::nullopt},  // only ignored long words
        {"Corvelle2-MCP Bridge", "beta"},
        {"mcp bridge", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(nameMatch(c.port, sessions), c.session) << c.port;
    EXPECT_EQ(nameMatch("Corvelle2 MCP", {}), std::nullopt);
}

}  // namespace portCauseTests
