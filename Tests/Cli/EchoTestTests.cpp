/*
 * Checks the echo test in two ways: through the tool, run against a simulated studio described in
 * JSON, and once by calling EchoRun directly with a MIDI system that cannot open. In the first way
 * a test writes the studio file, the child process finds it through ROOMTRACE_SIM, and the printed
 * report is compared with the events left in the store. The studio file is read anew by each run,
 * so a test can change the setup between two runs while keeping the same store.
 */
#include <gtest/gtest.h>

#include <regex>

#include "EchoRun.hpp"
#include "EventStore.hpp"
#include "Platform/linux/LinuxMidiSystem.hpp"
#include "Platform/sim/SimProcessTable.hpp"
#include "Platform/sim/SimStudio.hpp"
#include "Support/RunProcess.hpp"
#include "Support/TestEnv.hpp"

using namespace roomtrace;
using roomtrace::test::runProcess;
using roomtrace::test::writeFile;

namespace {
// Of the four destinations two are tested, "Thru In" and "KeyLab 61 In"; the one with the role
// cs12 and the standalone port are skipped. Only the first device sends anything back, and it does
// so twice, to show that a repeated echo is still one path.
constexpr const char* kStudio = R"({
  "midi": {"devices": [
    {"name": "MIDI Thru Box", "driver": "com.apple.AppleMIDIUSBDriver", "role": "echo", "echoDelay": 0.004, "echoTimes": 2,
     "entities": [{"name": "Thru", "sources": ["Thru Out"], "destinations": ["Thru In"]}]},
    {"name": "KeyLab 61", "driver": "com.apple.AppleMIDIUSBDriver",
     "entities": [{"name": "KeyLab 61", "sources": ["KeyLab 61 MIDI"], "destinations": ["KeyLab 61 In"]}]},
    {"name": "Nektar Panorama CS12", "role": "cs12",
     "entities": [{"name": "Panorama CS12", "sources": ["Panorama CS12 Port 1"], "destinations": ["Panorama CS12 In"]}]}
  ], "ports": [{"name": "Some App In", "kind": "destination"}]}
})";

constexpr const char* kSentTwo =
    "Sent a harmless test message (SysEx F0 7D) to 2 MIDI ports, one at a time. The CS12 and app ports were "
    "skipped.\n";

// `dir` has to stay the first member: members are initialised in the order they are declared, and
// both paths are built from it.
struct EchoTestCommand : ::testing::Test {
    TempDir dir;
    std::string store = (dir / "store/events.sqlite").string();
    std::string studio = (dir / "studio.json").string();
    test::ProcessResult echoTest(std::vector<std::string> extra) {
        std::vector<std::string> args{"echo-test", "--store", store};
        args.insert(args.end(), extra.begin(), extra.end());
        return runProcess(test::bundleProgram("roomtrace-cli"), args, {{"ROOMTRACE_SIM", studio}});
    }
    // Opens the store afresh on each call, after the child has ended, so it shows what was really
    // saved.
    std::vector<Event> stored() { return EventStore(store).events(0, 1e12); }
};
}  // namespace

TEST_F(EchoTestCommand, DeviceWithThruIsALoopOneWithoutIsNotAndResultsAreStored) {
    writeFile(studio, kStudio);
    auto r = echoTest({});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    ASSERT_TRUE(r.out.starts_with(kSentTwo)) << r.out;
    // The loop report is examined apart from the heading, so that a name looked for below cannot
    // be matched by the fixed text.
    auto rest = r.out.substr(std::string(kSentTwo).size());
    EXPECT_TRUE(rest.starts_with("LOOP  ")) << rest;
    EXPECT_NE(rest.find("Thru"), std::string::npos);
    EXPECT_EQ(rest.find("KeyLab"), std::string::npos) << "no path back from a device without MIDI Thru";
    // One path takes two lines, the LOOP line and an indented one below it. Reporting the second
    // echo as a path of its own would give more.
    EXPECT_EQ(std::count(rest.begin(), rest.end(), '\n'), 2) << "the doubled echo is one path";
    EXPECT_TRUE(rest.substr(rest.find('\n') + 1).starts_with("      "));

    auto events = stored();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, "ECHO_TEST");
    EXPECT_EQ(events[0].source, Source::roomTrace);
    EXPECT_EQ(events[0].fields.size(), 4u);
    EXPECT_EQ(events[0].fields[0], "Thru In");
    EXPECT_EQ(events[0].fields[1], "Thru Out");
    EXPECT_EQ(events[1].kind, "ECHO_TEST_DONE");
    EXPECT_EQ(events[1].fields, (std::vector<std::string>{"2 ports", "1 loops"}));
    EXPECT_EQ(events[1].seq, 1);

    auto again = echoTest({"--no-save"});
    std::regex delay("\\d+ ms");
    // The measured delay varies between runs, so every "4 ms" or "5 ms" becomes "N ms" before the
    // reports are compared.
    EXPECT_EQ(std::regex_replace(again.out, delay, "N ms"), std::regex_replace(r.out, delay, "N ms"));
    // Still the two events of the first run, so --no-save printed the same report and stored
    // nothing.
    EXPECT_EQ(stored().size(), 2u);
}

TEST_F(EchoTestCommand, NoDevicesSelfCheckAndLogicOpen) {
    writeFile(studio, "{}");
    auto none = echoTest({});
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.out,
              "Sent a harmless test message (SysEx F0 7D) to 0 MIDI ports, one at a time. The CS12 and app "
              "ports were "
              "skipped.\nNothing came back: no device sends its input back to the Mac.\n");
    auto events = stored();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, "ECHO_TEST_DONE");
    EXPECT_EQ(events[0].fields, (std::vector<std::string>{"0 ports", "0 loops"}));
    EXPECT_EQ(events[0].seq, 0);

    // The studio is still empty, so the one port reported is the pretend device that the option
    // adds.
    auto self = echoTest({"--self-check"});
    EXPECT_EQ(self.status, 0);
    EXPECT_TRUE(self.out.starts_with("Sent a harmless test message (SysEx F0 7D) to 1 MIDI ports"))
        << self.out;
    EXPECT_NE(self.out.find("LOOP  "), std::string::npos) << self.out;
    EXPECT_NE(self.out.find("Self-Check in"), std::string::npos) << self.out;
    // The single event is the one saved by the plain run above.
    EXPECT_EQ(stored().size(), 1u) << "a self-check stores nothing";

    // Replaces the studio with one that has a running process and no devices. The refusal
    // therefore comes from the process list, and the empty output shows that it comes before the
    // report's first line.
    writeFile(studio, R"({"processes": [{"pid": 930, "ppid": 1, "started": 1765800000, "name": "Logic Pro",
        "path": "/Applications/Logic Pro.app/Contents/MacOS/Logic Pro",
        "arguments": ["/Applications/Logic Pro.app/Contents/MacOS/Logic Pro"]}]})");
    auto logic = echoTest({});
    EXPECT_EQ(logic.status, 1);
    EXPECT_EQ(logic.out, "");
    EXPECT_EQ(logic.err,
              "roomtrace-cli: Logic Pro is open. Quit it first: opening a MIDI client can make Logic reset "
              "the CS12.\n");
}

// The test reads no process table and opens no sequencer of this machine: a MIDI system that cannot open
// stands for a machine without one, and a process table of the test's own says Logic is closed.
TEST(EchoRun, NoMidiSystemIsAFailureWithItsText) {
    LinuxMidiSystem midi(nullptr, "no-such-sequencer");
    SimProcessTable processes(SimStudio::parse("{}"));
    auto outcome = EchoRun::run(midi, processes, 0.35, false);
    // An ASSERT is needed here because the next line asks for the error, which is there only when
    // the run failed.
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error(), roomtrace::Error("Could not open the ALSA sequencer."));
}
