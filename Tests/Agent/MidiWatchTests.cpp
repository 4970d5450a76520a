/*
 * Drives the MIDI watchers with a fake MIDI system and a clock that moves only when the test
 * advances it, then compares the lines they log. Bytes delivered to a named listening port stand
 * for what a source sends, and advancing the clock runs the delayed checks and reconnects that
 * turn those bytes into lines. `log.take()` empties the log, so each comparison covers only what
 * happened since the one before. The CS12 and loop watchers are set up before they connect, and
 * only then receive packets.
 */
#include <gtest/gtest.h>

#include "Agent/Fakes.hpp"
#include "Support/TestEnv.hpp"
#include "watchers/CS12.hpp"
#include "watchers/LoopListen.hpp"
#include "watchers/MidiObjects.hpp"
#include "watchers/PortChanges.hpp"

using namespace roomtrace;
using namespace roomtrace::agent;
using namespace roomtrace::agent::test;
using Lines = std::vector<std::vector<std::string>>;

namespace {
// Each inner list becomes one packet, which lets a test choose where a message is cut.
std::vector<MidiPacket> packets(std::initializer_list<std::vector<std::uint8_t>> list) {
    std::vector<MidiPacket> result;
    for (const auto& bytes : list) result.push_back({bytes, 0});
    return result;
}

// Three devices, each with one entity holding one source: nine objects in all, a count the
// snapshot test relies on. Members are initialised in the order they are declared, so `midi` has
// to stay above the references it hands out, and each device above its entity and source.
struct Studio : ::testing::Test {
    RecordingLog log;
    ManualRuntime runtime;
    FakeMidi midi;
    RecordingNotifier notifier;
    MidiRef cs12 = midi.device("Nektar Panorama CS12");
    MidiRef cs12Entity = midi.entity(cs12, "Panorama CS12");
    MidiRef cs12Source = midi.source(cs12Entity, "Panorama CS12 Port 1");
    MidiRef keys = midi.device("KeyLab 61");
    MidiRef keysEntity = midi.entity(keys, "KeyLab 61");
    MidiRef keysSource = midi.source(keysEntity, "KeyLab 61 MIDI");
    MidiRef thru = midi.device("MIDI Thru Box");
    MidiRef thruEntity = midi.entity(thru, "Thru");
    MidiRef thruSource = midi.source(thruEntity, "Box Out");
};
}  // namespace

// A press is a control change on any channel (0xB0 and 0xB5 both count) with value 0x7F; value 0
// is the release. A link message is matched on its whole length and last byte: one byte fewer, or
// 0x7D at the end, gives no match. A control change cut off before its value counts as nothing.
TEST(CS12Scan, PressesAndLinkMessagesByTheBytes) {
    struct Case {
        std::vector<std::uint8_t> bytes;
        std::vector<std::uint8_t> presses;
        int links;
    } cases[] = {
        {{0xB0, 0x31, 0x7F}, {0x31}, 0},
        {{0xB5, 0x14, 0x7F, 0xB5, 0x30, 0x7F}, {0x14, 0x30}, 0},
        {{0xB0, 0x31, 0x00}, {}, 0},  // button up
        {{0xF0, 0x00, 0x01, 0x77, 0x12, 0x34, 0x0F, 0x7E}, {}, 1},
        {{0xF0, 0x00, 0x01, 0x77, 0x12, 0x34, 0x0F, 0x7D}, {}, 0},
        {{0xF0, 0x00, 0x01, 0x77, 0x12, 0x34, 0x0F}, {}, 0},                          // 7 bytes
        {{0xF0, 0x00, 0x01, 0x77, 0x12, 0x34, 0x0F, 0x7E, 0xB0, 0x31, 0x7F}, {}, 1},  // nothing after SysEx
        {{0xB0, 0x31}, {}, 0},
    };
    for (const auto& c : cases) {
        auto scan = CS12Watch::scanCS12(packets({c.bytes}));
        EXPECT_EQ(scan.presses, c.presses);
        EXPECT_EQ(scan.linkMessages, c.links);
    }
    // Names come out in byte order across both packets. 0xF8 only sets `tick`, and the two bytes
    // after 0xF2 are its song position, so they must not disturb the reading of what follows.
    auto clock = CS12Watch::scanClock(packets({{0xF8, 0xFA, 0xF2, 0x00, 0x10}, {0xFC, 0xFB}}));
    EXPECT_TRUE(clock.tick);
    EXPECT_EQ(clock.names, (std::vector<std::string>{"Start", "SPP", "Stop", "Continue"}));
}

TEST_F(Studio, CS12PressesAreJudgedAgainstLogicsClock) {
    CS12Watch watch(log, runtime, &midi, 0, &notifier);
    watch.setUpListening();
    watch.setUpLinkRate();
    watch.setUpClock();
    watch.connectCS12();
    watch.connectClock();
    watch.writeListening();
    EXPECT_EQ(log.take(), (Lines{{"CS12_LISTEN", "listening on 1 CS12 sources: Panorama CS12"}}));

    // Without Logic's output a press is logged but not checked.
    midi.deliver("cs12-listen", cs12Source, {{0xB0, 0x31, 0x7F}});
    runtime.advance(2);
    EXPECT_EQ(log.take(),
              (Lines{{"CS12_PRESS", "Panorama CS12", "cc 49", "Play"},
                     {"CS12_TRANSPORT", "Play", "not checked: Logic Pro Virtual Out not present"}}));

    // Entered into the fake's tables by hand because `midi.source` takes an entity, and this port
    // has none above it. The watch gets no notification of it and has to find it through its own
    // timed reconnect.
    MidiRef logicOut = midi.nextRef++;
    midi.objects[logicOut] = {MidiObjectType::source, {{MidiProperty::name, "Logic Pro Virtual Out"}}, {}, 0};
    midi.sourceList.push_back(logicOut);
    runtime.advance(5);  // the clock reconnect
    midi.deliver("clock-listen", logicOut, {{0xF8}});
    runtime.advance(1);  // clock seen, now stopped

    // Play that Logic follows; a repeat within 0.25 s is ignored.
    midi.deliver("cs12-listen", cs12Source, {{0xB0, 0x31, 0x7F}});
    runtime.advance(0.2);
    midi.deliver("cs12-listen", cs12Source, {{0xB0, 0x31, 0x7F}});
    midi.deliver("clock-listen", logicOut, {{0xFA, 0xF8}});
    runtime.advance(0.1);
    // The check falls 1.5 s after the first press. By the end of this loop 0.2 + 0.1 + 14 × 0.1 =
    // 1.7 s have passed, with a tick every 0.1 s so that the clock still counts as running.
    for (int i = 0; i < 14; ++i) {
        midi.deliver("clock-listen", logicOut, {{0xF8}});
        runtime.advance(0.1);
    }
    auto lines = log.take();
    // One press and one verdict: the repeat after 0.2 s adds neither. The assertion also guards
    // the indexing below.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], (std::vector<std::string>{"CS12_PRESS", "Panorama CS12", "cc 49", "Play"}));
    EXPECT_EQ(lines[1], (std::vector<std::string>{"CS12_TRANSPORT", "Play", "was stopped", "STARTED", "Start",
                                                  "1.5 s window"}));

    // Stop that Logic ignores: the clock keeps running.
    midi.deliver("cs12-listen", cs12Source, {{0xB0, 0x30, 0x7F}});
    // Twenty steps of 0.1 s make 2 s, past the 1.5 s window. Ticks go on and no 0xFC arrives,
    // which is what makes the verdict "kept playing".
    for (int i = 0; i < 20; ++i) {
        midi.deliver("clock-listen", logicOut, {{0xF8}});
        runtime.advance(0.1);
    }
    lines = log.take();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], (std::vector<std::string>{"CS12_PRESS", "Panorama CS12", "cc 48", ""}));
    EXPECT_EQ(lines[1], (std::vector<std::string>{"CS12_TRANSPORT", "Stop", "was playing", "kept playing",
                                                  "no transport messages", "1.5 s window"}));
    EXPECT_EQ(lines[2][0], "CS12_PRESS_FAILED");
    // The notifier is not emptied during the test, so this one text also shows that neither the
    // unchecked Play nor the Play that Logic followed raised a notification.
    EXPECT_EQ(notifier.texts,
              (std::vector<std::string>{
                  "Stagewarden|CS12 Stop did nothing in Logic. (If Clock is off in this project, "
                  "ignore.)|Basso"}));

    // Link messages give the rate the load line reports; no line of their own.
    for (int i = 0; i < 25; ++i)
        midi.deliver("cs12-listen", cs12Source, {{0xF0, 0x00, 0x01, 0x77, 0, 0, 0x0F, 0x7E}});
    // 25 messages over 10 s give the 2.5 per second expected below.
    runtime.advance(10);
    EXPECT_DOUBLE_EQ(watch.linkRate(), 2.5);
    EXPECT_TRUE(log.take().empty());
}

// MIDI switched off (-1), or a client the system refused (no sequencer: -2): the listen line carries
// that same status.
TEST_F(Studio, NoMidiMeansNoPortsAndAFailedListenLine) {
    for (int status : {-1, -2}) {
        CS12Watch watch(log, runtime, nullptr, status, &notifier);
        watch.setUpListening();
        watch.setUpClock();
        watch.connectCS12();
        watch.writeListening();
        LoopListen loops(log, runtime, nullptr, status);
        loops.setUp();
        loops.connectEcho();
        // The single line comes from CS12Watch; LoopListen adds none of its own when there is no
        // MIDI.
        EXPECT_EQ(log.take(), (Lines{{"CS12_LISTEN", "FAILED " + std::to_string(status)}}));
        EXPECT_TRUE(midi.ports.empty());
    }
}

TEST_F(Studio, LoopListeningSkipsTheCS12AndProgramPortsAndReportsAnEcho) {
    // A source with no entity or device above it, as a program's own port has. With this one and
    // the CS12 left out, two of the four sources remain, listed by name and not in the order they
    // were made.
    MidiRef appPort = midi.nextRef++;
    midi.objects[appPort] = {MidiObjectType::source, {{MidiProperty::name, "App Out"}}, {}, 0};
    midi.sourceList.push_back(appPort);
    LoopListen loops(log, runtime, &midi, 0);
    loops.setUp();
    loops.connectEcho();
    EXPECT_EQ(log.take(), (Lines{{"LOOP_LISTEN", "2 sources", "Box Out, KeyLab 61 MIDI"}}));
    // Connecting again with the same sources must not repeat the line.
    loops.connectEcho();
    EXPECT_TRUE(log.take().empty());

    // Notes from the keyboard come back on the thru box 5 ms later, the second half with running status.
    for (int i = 0; i < 12; ++i) {
        // Twelve different notes, 60 to 71, so each returning note has just one original to pair
        // with.
        std::uint8_t note = static_cast<std::uint8_t>(60 + i);
        midi.deliver("loop-listen", keysSource, {{0x90, note, 0x40}});
        runtime.advance(0.005);
        // From the seventh note on, the thru box leaves out the 0x90 status byte. The watcher has
        // to carry the status over from that source's earlier packet to recognise the pair.
        if (i < 6)
            midi.deliver("loop-listen", thruSource, {{0x90, note, 0x40}});
        else
            midi.deliver("loop-listen", thruSource, {{note, 0x40}});
        runtime.advance(0.3);
    }
    auto lines = log.take();
    // Twelve returning notes add up to one report, not one line per note.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0][0], "MIDI_ECHO");
    EXPECT_EQ(lines[0].size(), 6u);
    EXPECT_NE(std::find(lines[0].begin(), lines[0].end(), "KeyLab 61 MIDI"), lines[0].end());
    EXPECT_NE(std::find(lines[0].begin(), lines[0].end(), "Box Out"), lines[0].end());
}

// The SysEx opened by 0xF0 runs on into the second packet, so `split` must remember it for this
// source between calls. There 02 03 04 still belong to it and 0xF7 ends it. The closing 3E 40
// would be a note under running status, but SysEx cancels the 0x90 from the first packet, so the
// pair is dropped.
TEST_F(Studio, SysExSplitAcrossPacketsNeverReadsAsNotes) {
    LoopListen loops(log, runtime, &midi, 0);
    auto first = loops.split(keysSource, packets({{0x90, 0x3C, 0x40, 0xF0, 0x7D, 0x01}}));
    auto second = loops.split(keysSource, packets({{0x02, 0x03, 0x04, 0xF7, 0x3E, 0x40}}));
    EXPECT_EQ(first, (std::vector<MidiBytes>{{0x90, 0x3C, 0x40}}));
    EXPECT_TRUE(second.empty());
}

TEST_F(Studio, ObjectNotificationsNameWhatWentAndWhoStartedAPort) {
    FakeProcesses procs;
    // Start times decide who is named: the process begun 5 s ago appears in PROC_RECENT, the one
    // begun 500 s ago does not.
    procs.procs = {
        {10, 1, runtime.now() - 5, "/opt/homebrew/bin/node", {"/opt/homebrew/bin/node", "server.js"}},
        {11, 1, runtime.now() - 500, "/usr/bin/old", {"/usr/bin/old"}}};
    std::vector<std::string> changes;
    int reconnects = 0;
    MidiObjects objects(
        log, runtime, midi, procs,
        [&](const std::string& name, const std::string& driver) { changes.push_back(name + "|" + driver); },
        [&] { ++reconnects; });
    // Three devices, three entities and three sources.
    EXPECT_EQ(objects.snapshot(), 9u);
    objects.logPresent();
    EXPECT_EQ(log.take()[0], (std::vector<std::string>{"MIDI_PRESENT", "device", "Nektar Panorama CS12",
                                                       "com.example.driver", "online"}));

    // The port is announced before it has a name, so its MIDI_ADD line shows "?". The name set
    // afterwards is picked up during the 0.3 s advance and gets a MIDI_NAME line.
    MidiRef port = midi.nextRef++;
    midi.objects[port] = {MidiObjectType::source, {}, {}, 0};
    objects.notified(
        {MidiNotification::Kind::added, 0, MidiObjectType::other, port, MidiObjectType::source, {}});
    midi.objects[port].strings[MidiProperty::name] = "Corvelle2 MCP";
    runtime.advance(0.3);
    objects.notified(
        {MidiNotification::Kind::removed, 0, MidiObjectType::other, keysSource, MidiObjectType::source, {}});
    // The box still has its old name, so this notification leaves no line, while the change to
    // offline below does.
    objects.notified({MidiNotification::Kind::propertyChanged, 0, MidiObjectType::other, thru,
                      MidiObjectType::device, MidiProperty::name});
    midi.objects[thru].offline = 1;
    objects.notified({MidiNotification::Kind::propertyChanged, 0, MidiObjectType::other, thru,
                      MidiObjectType::device, MidiProperty::offline});
    // No object has this reference. The removal is still logged, with "?" for both name and
    // driver.
    objects.notified(
        {MidiNotification::Kind::removed, 0, MidiObjectType::other, 9999, MidiObjectType::destination, {}});
    EXPECT_EQ(log.take(), (Lines{{"MIDI_ADD", "source", "?", "virtual (app port)"},
                                 {"PROC_RECENT", "node[10]"},
                                 {"MIDI_NAME", "source", "Corvelle2 MCP"},
                                 {"MIDI_REMOVE", "source", "KeyLab 61 MIDI", "com.example.driver"},
                                 {"MIDI_OFFLINE", "device", "MIDI Thru Box", "com.example.driver"},
                                 {"MIDI_REMOVE", "destination", "?", "?"}}));
    EXPECT_EQ(changes.size(), 4u);
    EXPECT_EQ(reconnects, 0);
    // Ports coming and going asked for no reconnect; a new entity does.
    objects.notified(
        {MidiNotification::Kind::added, 0, MidiObjectType::other, thruEntity, MidiObjectType::entity, {}});
    EXPECT_EQ(reconnects, 1);
}

TEST(PortChanges, OneBurstOneAttributionWithTheClaudeSessionsCommands) {
    TempDir dir;
    RecordingLog log;
    ManualRuntime runtime;
    FakeProcesses procs;
    std::string home = dir.path().string();
    roomtrace::test::writeFile(dir / ".claude/sessions/a.json", R"({"pid": 20})");
    roomtrace::test::writeFile(dir / ".claude/sessions/bad.json", "{not json");
    // The processes form a tree: session 20 is the parent of shell 21, which started both 22 and
    // 23. The node process leads back to the session by way of the shell.
    procs.procs = {
        {20,
         1,
         runtime.now() - 600,
         "/Users/me/.local/bin/claude",
         {"/Applications/Claude.app/Contents/MacOS/claude"}},
        {21,
         20,
         runtime.now() - 300,
         "/bin/zsh",
         {"/bin/zsh", "-c", "source", home + "/.claude/shell-snapshots/s.sh"}},
        {22,
         21,
         runtime.now() - 3,
         "/usr/local/bin/node",
         {"/usr/local/bin/node", "Corvelle2-MCP/server.js"}},
        {23, 21, runtime.now() - 3, "/bin/sleep", {"/bin/sleep", "5"}},
    };
    PortChanges changes(log, runtime, procs, home);
    changes.noteChange("Corvelle2 MCP", "virtual (app port)");
    runtime.advance(0.05);
    // Arrives 0.05 s after the first change, so both names share one line.
    changes.noteChange("Corvelle2 MCP In", "virtual (app port)");
    runtime.advance(0.2);
    auto lines = log.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0][0], "MIDI_WHO");
    EXPECT_EQ(lines[0][1], "Claude");
    EXPECT_NE(lines[0][2].find("Claude session 20"), std::string::npos) << lines[0][2];
    EXPECT_EQ(lines[0][3], "Corvelle2 MCP, Corvelle2 MCP In");
    // The earlier burst is closed, so a later change gets a line of its own.
    changes.noteChange("Other", "virtual (app port)");
    runtime.advance(1);
    EXPECT_EQ(log.take().size(), 1u);
    // The unparsable bad.json is passed over without spoiling the good entry, and a session file
    // with no name gets one made from its pid.
    EXPECT_EQ(PortChanges::claudeSessionNames(home),
              (std::map<std::int32_t, std::string>{{20, "Claude session 20"}}));
}
