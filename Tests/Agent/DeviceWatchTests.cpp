/*
 * Drives the audio, process, USB, power and overload watchers with fakes in place of the operating
 * system and compares the lines they log, field by field. A test fills a fake, builds the watcher
 * around it, lets it register its handlers or timers, then changes the fake and either calls the
 * stored handler or advances the manual clock. Set-up has to come before those events, because the
 * handlers called here are the ones the watcher installed. Taking the log also empties it, so
 * later expectations hold only what was written since the previous take.
 */
#include <gtest/gtest.h>

#include "Agent/Fakes.hpp"
#include "Support/TestEnv.hpp"
#include "watchers/AudioDevices.hpp"
#include "watchers/OverloadStream.hpp"
#include "watchers/ProcessLoad.hpp"
#include "watchers/UsbPower.hpp"

using namespace roomtrace;
using namespace roomtrace::agent;
using namespace roomtrace::agent::test;
using Lines = std::vector<std::vector<std::string>>;

namespace {
// The uid is built from the id, so a test can refer to a device by text: id 2 becomes "uid-2",
// which the aggregate below names as its main device.
AudioDeviceInfo audioDevice(AudioDeviceId id, std::string name, double rate, std::string clock) {
    AudioDeviceInfo info;
    info.id = id;
    info.name = std::move(name);
    info.uid = "uid-" + std::to_string(id);
    info.nominalRate = rate;
    info.clockSourceId = 1;
    info.clockSourceName = std::move(clock);
    info.isAggregate = false;
    info.alive = true;
    return info;
}

// Vendor and product are fixed, so expected lines share "1235:0135"; the id is what shows up as
// the last field, in hex.
UsbDeviceEntry usbDevice(std::uint64_t id, std::string name, std::uint32_t location) {
    UsbDeviceEntry e;
    e.id = id;
    e.productName = std::move(name);
    e.locationId = location;
    e.vendorId = 0x1235;
    e.productId = 0x0135;
    return e;
}
}  // namespace

TEST(AudioDevices, SnapshotSortedByNameThenChangesAsTheyCome) {
    RecordingLog log;
    ManualRuntime runtime;
    FakeAudio audio;
    auto agg = audioDevice(3, "Studio Aggregate", 48000, "Internal");
    agg.isAggregate = true;
    agg.mainSubDeviceUid = "uid-2";
    // The second member has neither a name nor a drift setting, which must print as "device ?
    // (drift ?)" and not be dropped.
    agg.members = {{"Scarlett", true}, {std::nullopt, std::nullopt}};
    // The list is deliberately not in name order, and 48000.7 must print as 48000: the rate is
    // cut, since rounding would give 48001.
    audio.list = {audioDevice(2, "Scarlett", 48000.7, "Internal"),
                  audioDevice(1, "Built-in", 44100, "Internal"), agg};
    audio.out = 2;
    AudioDevices watch(log, runtime, audio);
    watch.setUp();
    watch.snapshot();
    EXPECT_EQ(log.take(),
              (Lines{{"AUDIO_PRESENT", "Built-in", "44100 Hz", "clock Internal"},
                     {"AUDIO_PRESENT", "Scarlett", "48000 Hz", "clock Internal"},
                     {"AUDIO_PRESENT", "Studio Aggregate", "48000 Hz", "aggregate, clock Scarlett",
                      "Scarlett (drift-corr on); device ? (drift ?)"},
                     {"AUDIO_DEFAULTS", "output Scarlett", "input ?"}}));

    // The fake is changed before the handler runs, because the event carries only a device id and
    // a property; the watcher has to read the new value itself.
    audio.find(2)->nominalRate = 44100;
    audio.handler({2, AudioProperty::nominalRate});
    audio.handler({2, AudioProperty::nominalRate});  // unchanged: nothing
    // With no clock name left, the line falls back to the id and reads "source 7".
    audio.find(2)->clockSourceName.reset();
    audio.find(2)->clockSourceId = 7;
    audio.handler({2, AudioProperty::clockSource});
    audio.list.push_back(audioDevice(4, "USB Mic", 96000, "Internal"));
    // No separate event announces the new default output; the device list event alone must yield
    // both the added device and the changed default.
    audio.out = 1;
    audio.handler({0, AudioProperty::deviceList});
    audio.list.erase(audio.list.begin());  // Scarlett gone
    audio.handler({0, AudioProperty::deviceList});
    audio.find(1)->alive = false;
    audio.handler({1, AudioProperty::alive});
    // Overloads are counted rather than logged singly: 25 events give one line with "25", and the
    // two clock steps together do not repeat it.
    for (int i = 0; i < 25; ++i) audio.handler({4, AudioProperty::processorOverload});
    runtime.advance(10);
    runtime.advance(10);
    EXPECT_EQ(log.take(), (Lines{{"SAMPLE_RATE", "Scarlett", "48000 -> 44100 Hz"},
                                 {"CLOCK_SOURCE", "Scarlett", "Internal -> source 7"},
                                 {"AUDIO_DEVICE_ADD", "USB Mic", "96000 Hz", "clock Internal"},
                                 {"DEFAULT_OUTPUT", "Scarlett -> Built-in"},
                                 {"AUDIO_DEVICE_REMOVE", "Scarlett"},
                                 {"DEVICE_DEAD", "Built-in"},
                                 {"DEVICE_OVERLOAD", "USB Mic", "25"}}));
}

TEST(ProcessLoad, CpuSharesComeFromTheProcessTableByExecutablePath) {
    FakeProcesses procs;
    procs.procs = {{1, 0, 0, "/Applications/Logic Pro.app/Contents/MacOS/Logic Pro", {}, 12.5},
                   {2, 0, 0, "/usr/sbin/coreaudiod", {}, 3},
                   {3, 0, 0, "/usr/sbin/coreaudiod", {}, 4.4},
                   {4, 0, 0, "/usr/bin/Logic Pro Helper", {}, 50},
                   {5, 0, 0, "coreaudiod", {}, 1}};
    // The last path component must match in full, so the helper's 50 is left out of "Logic Pro".
    // The daemon's share is the sum 3 + 4.4 + 1 = 8.4, the bare name without a folder included.
    auto shares = ProcessLoad::cpuShares(procs, {"Logic Pro", "coreaudiod"});
    EXPECT_DOUBLE_EQ(shares["Logic Pro"], 12.5);
    EXPECT_DOUBLE_EQ(shares["coreaudiod"], 8.4);
    procs.procs.erase(procs.procs.begin());
    // A program with no process has no entry at all, which keeps "not running" apart from a share
    // of 0.
    EXPECT_FALSE(ProcessLoad::cpuShares(procs, {"Logic Pro"}).contains("Logic Pro"));
}

TEST(ProcessLoad, TheAudioDaemonsShareIsThatOfItsServerProcesses) {
    RecordingLog log;
    ManualRuntime runtime;
    FakeProcesses procs;
    procs.procs = {{1, 0, 0, "/usr/bin/pipewire", {}, 2.5},
                   {2, 0, 0, "/usr/bin/pipewire", {}, 1},
                   {3, 0, 0, "/usr/bin/wireplumber", {}, 9}};
    // Both server processes count, 2.5 + 1 = 3.5, while wireplumber's 9 does not. No matching
    // process gives nullopt instead of 0.
    EXPECT_EQ(ProcessLoad::audioDaemonShare(procs, "pipewire"), 3.5);
    EXPECT_EQ(ProcessLoad::audioDaemonShare(procs, "coreaudiod"), std::nullopt);
    ProcessLoad watch(
        log, runtime, procs, [] { return 0.0; }, "pipewire");
    watch.setUpLoad();
    runtime.advance(60);
    auto lines = log.take();
    ASSERT_EQ(lines.size(), 1u);
    // The share of 3.5 is printed as a whole percentage, 4.
    EXPECT_EQ(lines[0].at(5), "coreaudiod 4%");  // the field keeps its name
}

TEST(ProcessLoad, LogicOpenAtStartIsRunningAndLoadCarriesTheLinkRate) {
    RecordingLog log;
    ManualRuntime runtime;
    FakeProcesses procs;
    std::string logic = "/Applications/Logic Pro.app/Contents/MacOS/Logic Pro";
    procs.procs = {{930, 1, runtime.now() - 100, logic, {logic}, 0.4}};
    // The callback supplies the link rate; 1.6 appears in the load line as "2/s".
    ProcessLoad watch(log, runtime, procs, [] { return 1.6; });
    watch.setUpWatch();
    watch.setUpLoad();
    watch.poll();
    auto lines = log.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0][0], "PROC_RUNNING");
    EXPECT_EQ(lines[0][1], "Logic Pro");
    EXPECT_TRUE(watch.logicRunning());
    procs.procs.clear();
    runtime.advance(60);
    lines = log.take();
    ASSERT_EQ(lines.size(), 1u);  // an empty listing ends nothing
    EXPECT_EQ(lines[0], (std::vector<std::string>{"LOAD", "cpu ?", "mem ?", "load ?", "Logic off",
                                                  "coreaudiod ?", "cs12 link 2/s"}));
}

TEST(UsbPower, PresentAtStartThenJoinAndLeaveWithTheDocksLabelAndPowerLines) {
    RecordingLog log;
    FakeUsb usb;
    FakePower power;
    // The dock is listed second but logged first. Both locations start with 0x14, which gives
    // "bus14", and the dock's name labels the whole bus.
    usb.set({usbDevice(2, "KeyLab 61", 0x14120000), usbDevice(1, "CalDigit Dock", 0x14100000)});
    UsbPower watch(log, usb, power);
    ASSERT_TRUE(watch.watchUsb());
    ASSERT_TRUE(watch.watchPower());
    watch.initialPass();
    usb.handlers.added({usb.devices()[0]});  // arrived during start-up: already PRESENT, so no JOIN
    auto lines = log.take();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], (std::vector<std::string>{"PRESENT", "CalDigit Dock", "0x14100000",
                                                  "bus14 CalDigit Dock", "1235:0135", "0x1"}));
    EXPECT_EQ(lines[1], (std::vector<std::string>{"PRESENT", "KeyLab 61", "0x14120000", "bus14 CalDigit Dock",
                                                  "1235:0135", "0x2"}));
    // Removal passes ids only, so name and location must come from what the watcher remembered. Id
    // 99 was never seen and is ignored.
    usb.handlers.removed({2, 1, 99});
    // The dock has gone by now, so its label stays on the bus with a question mark.
    usb.handlers.added({usbDevice(5, "Launchkey", 0x14130000)});
    // Four messages give three lines: canSleep logs nothing.
    for (auto m : {PowerMessage::canSleep, PowerMessage::willSleep, PowerMessage::willNotSleep,
                   PowerMessage::hasPoweredOn})
        power.handler(m);
    EXPECT_EQ(log.take(),
              (Lines{{"LEAVE", "CalDigit Dock", "0x14100000", "bus14 CalDigit Dock", "1235:0135", "0x1"},
                     {"LEAVE", "KeyLab 61", "0x14120000", "bus14 CalDigit Dock", "1235:0135", "0x2"},
                     {"JOIN", "Launchkey", "0x14130000", "bus14 CalDigit Dock?", "1235:0135", "0x5"},
                     {"SLEEP"},
                     {"NOSLEEP"},
                     {"WAKE"}}));
}

TEST(OverloadStream, ReplayFileIsReadOnceAndSummedByTheNextSummary) {
    TempDir dir;
    RecordingLog log;
    ManualRuntime runtime;
    std::string line = "E coreaudiod[1:2] {\"issue_type\": overload, \"cause\": cpu<";
    // The last line has no newline and still counts, so the total is 3; the line that is no
    // overload is skipped.
    roomtrace::test::writeFile(dir / "ov.txt", line + "\n" + line + "\nnot an overload\n" + line);
    OverloadStream stream(log, runtime, CommandLine{"/nonexistent", {}}, (dir / "ov.txt").string());
    stream.setUp();
    stream.start();
    runtime.advance(10);
    runtime.advance(10);
    EXPECT_EQ(log.take(), (Lines{{"AUDIO_OVERLOAD", "3", "cpu", "devices ?"}}));

    // A file that cannot be read, or is not UTF-8, adds nothing and says nothing.
    roomtrace::test::writeFile(dir / "bad.txt", line + "\n\xff\n");
    // The bad file begins with a valid overload line, yet the byte 0xff after it discards the
    // whole file, so not even that one is counted. A summary with nothing to report writes no
    // line.
    for (std::string file : {(dir / "missing.txt").string(), (dir / "bad.txt").string()}) {
        OverloadStream quiet(log, runtime, CommandLine{"/nonexistent", {}}, file);
        quiet.start();
        quiet.summary();
    }
    EXPECT_TRUE(log.take().empty());
}
