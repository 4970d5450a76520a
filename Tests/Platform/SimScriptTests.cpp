/*
 * Checks how a studio's script is read, how it plays and how the services built on it behave.
 * SimStudio::parse takes JSON text, drops the steps it cannot use and describes each in a list of
 * problems; a SimSession then plays the rest over time. The USB, power and process objects made on
 * one session share its state, so a step shows up in whichever of them it concerns. Steps that
 * read well but name something absent are reported on stderr when they are played. The Platform
 * tests go in through PlatformServices, which picks the simulated services from the ROOMTRACE_SIM
 * variable.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "Platform/Platform.hpp"
#include "Platform/qt/QtEventLoop.hpp"
#include "Platform/sim/SimPowerEvents.hpp"
#include "Platform/sim/SimProcessTable.hpp"
#include "Platform/sim/SimServices.hpp"
#include "Platform/sim/SimSession.hpp"
#include "Platform/sim/SimUsbRegistry.hpp"
#include "SimTestLoop.hpp"
#include "Support/QtLoop.hpp"
#include "Support/TestEnv.hpp"

using roomtrace::test::qtLoop;

namespace roomtrace {
namespace simScriptTests {
namespace {

using test::SimTestLoop;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The list of problems is optional; session() below leaves it out, so a test that cares about them
// has to parse the text itself.
SimStudio parse(const std::string& text, std::vector<std::string>* problems = nullptr) {
    return SimStudio::parse(text, problems);
}

std::shared_ptr<SimSession> session(const std::string& text) {
    return std::make_shared<SimSession>(parse(text), "test", SimSession::Clock::now(), &qtLoop);
}

TEST(SimScript, BadStepsAreDescribedOnceWithTheirIndexAndTheRestStays) {
    // Built as the first byte, as many ones as the limit and a last byte: with a limit of 4096
    // that makes 4098, the number the expected problem names.
    std::string longMessage = "[240";
    for (std::size_t i = 0; i < simMidiMessageLimit; ++i) longMessage += ", 1";
    longMessage += ", 247]";
    struct Case {
        std::string step;
        std::string problem;
    } cases[] = {
        {R"({"at": 1, "do": "fly"})", "step 1 (\"fly\"): unknown step"},
        {R"("attach")", "step 2: not an object"},
        {R"({"do": "wake"})", "step 3 (\"wake\"): needs \"at\""},
        {R"({"at": -2, "do": "wake"})", "step 4 (\"wake\"): \"at\" is -2, before the start"},
        {R"({"at": 0.5, "do": "wake"})", "step 5 (\"wake\"): \"at\" is 0.5, before the step ahead of it (1)"},
        {R"({"at": 2, "do": "attach", "device": {"productName": "no id"}})",
         "step 6 (\"attach\"): \"device\": no \"id\""},
        {R"({"at": 2, "do": "detach", "id": "seven"})", "step 7 (\"detach\"): \"id\" is not a device id"},
        {R"({"at": 2, "do": "power", "message": "explode"})",
         "step 8 (\"power\"): unknown message \"explode\""},
        {R"({"at": 2, "do": "midiEmit", "source": "A", "bytes": )" + longMessage + "}",
         "step 9 (\"midiEmit\"): the message has 4098 bytes, more than the limit of 4096"},
        {R"({"at": 2, "do": "midiEmit", "source": "A", "bytes": "90 3C zz"})",
         "step 10 (\"midiEmit\"): \"bytes\" holds \"zz\", not a hexadecimal byte"},
        {R"({"at": 2, "do": "midiEmit", "source": "A", "bytes": [60, 100]})",
         "step 11 (\"midiEmit\"): the message does not begin with a status byte"},
        {R"({"at": 2, "do": "cs12Press", "cc": 300})",
         "step 12 (\"cs12Press\"): \"cc\" must be a controller number"},
        {R"({"at": 2, "do": "audioRate", "device": "x", "rate": 0})",
         "step 13 (\"audioRate\"): needs \"rate\""},
        {R"({"at": 2, "do": "midiAdd", "device": {"name": "X", "role": "mirror"}})",
         "step 14 (\"midiAdd\"): \"device\": unknown role \"mirror\""},
        {R"({"at": "soon", "do": "sleep"})", "step 15 (\"sleep\"): needs \"at\""},
        {R"({"at": 1e300, "do": "sleep"})",
         "step 16 (\"sleep\"): \"at\" is 1e+300, more than a year after the start"},
    };
    // A good step goes before the bad ones and another after them, so a case's place in the table
    // plus one is its step number, as in the expected texts. A new case belongs at the end, or the
    // numbers of those behind it shift. The 0.5 of step 5 is held against the 1 of an earlier step
    // and not against the -2 of step 4, which was itself skipped.
    std::string script = R"({"script": [{"at": 1, "do": "sleep"})";
    for (const auto& c : cases) script += ",\n" + c.step;
    script += R"(, {"at": 3, "do": "wake"}]})";

    std::vector<std::string> problems;
    SimStudio studio = parse(script, &problems);
    ASSERT_EQ(problems.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_THAT(problems[i], HasSubstr(cases[i].problem)) << cases[i].step;
    for (const auto& problem : problems) EXPECT_THAT(problem, HasSubstr("; skipped"));
    // The steps that stay keep their place in the text as their index: 0 and 17 with sixteen
    // cases. Messages printed while playing therefore still point to the right entry of the file.
    ASSERT_EQ(studio.script.size(), 2u);
    EXPECT_EQ(studio.script[0].index, 0u);
    EXPECT_EQ(studio.script[1].index, std::size(cases) + 1);
    EXPECT_EQ(studio.script[1].action, SimAction(simstep::Power{PowerMessage::hasPoweredOn}));
}

TEST(SimScript, TheDocumentedExampleSessionIsWhole) {
    std::vector<std::string> problems;
    // Reads the example in the documentation itself, so a change to its steps or MIDI devices has
    // to be matched by the counts below.
    SimStudio studio = SimStudio::load(
        std::string(ROOMTRACE_FIXTURES) + "/../../Docs/examples/studio-session.json", &problems);
    EXPECT_THAT(problems, ::testing::IsEmpty());
    EXPECT_EQ(studio.script.size(), 20u);
    EXPECT_EQ(studio.midiDevices.size(), 3u);
    ASSERT_TRUE(studio.overloadStream);
    // The program's path has to lead to a file that is really there, not just be present in the
    // text.
    EXPECT_TRUE(std::filesystem::exists(studio.overloadStream->program));
}

TEST(SimScript, WrongKindsOfSectionsAreDescribed) {
    std::vector<std::string> problems;
    SimStudio studio = parse(R"({"usb": 3, "midi": [], "audio": {"devices": [{"name": "no uid"}]},
                                 "script": {}, "processes": [{"pid": 1}, {"name": "x"}]})",
                             &problems);
    // The problems follow the order in which the sections are read, not that of the text, where
    // "processes" comes last. Entries are counted from 0.
    EXPECT_THAT(
        problems,
        ElementsAre(HasSubstr("\"usb\" is not a list"), HasSubstr("\"processes\" entry 1: no \"pid\""),
                    HasSubstr("\"midi\" is not an object"), HasSubstr("\"devices\" entry 0: no \"uid\""),
                    HasSubstr("\"script\" is not a list")));
    // A bad entry costs only itself: the process with a pid stays, even without a name.
    EXPECT_EQ(studio.processes.size(), 1u);
}

// The first version of a studio session: USB, processes and power over time, on the main thread.
TEST(SimScript, PlaysUsbProcessesAndPowerInOrderOnTheWatchersThread) {
    SimTestLoop loop;
    auto studio = session(R"({
      "usb": [{"id": 1, "productName": "Hub"}],
      "processes": [{"pid": 1, "ppid": 0, "started": 1, "name": "init"}],
      "script": [
        {"at": 0.05, "do": "attach", "devices": [{"id": 2, "productName": "Keys"}, {"id": 3, "productName": "Pads"}]},
        {"at": 0.05, "do": "processStart", "process": {"pid": 930, "ppid": 1, "started": 5, "name": "Logic Pro"}},
        {"at": 0.1, "do": "sleep"},
        {"at": 0.1, "do": "detach", "ids": [1, 3]},
        {"at": 0.15, "do": "wake"},
        {"at": 0.15, "do": "processEnd", "pid": 1},
        {"at": 0.15, "do": "host", "host": {"loadAverage": 3.5}}
      ]})");
    // All three are made on the same session, so one script moves them together and their changes
    // can be compared in a single order.
    SimUsbRegistry usb(studio);
    SimPowerEvents power(studio);
    SimProcessTable processes(studio);
    const auto mainThread = std::this_thread::get_id();
    std::vector<std::string> seen;
    bool otherThread = false;
    // The watcher is a pair of handlers, one for devices that join and one for ids that leave.
    // Both get lists, so the attach of two devices is one call that adds two lines.
    ASSERT_TRUE(usb.watch({[&](const std::vector<UsbDeviceEntry>& added) {
                               otherThread |= std::this_thread::get_id() != mainThread;
                               for (const auto& device : added) seen.push_back("join " + *device.productName);
                           },
                           [&](const std::vector<std::uint64_t>& removed) {
                               otherThread |= std::this_thread::get_id() != mainThread;
                               for (auto id : removed) seen.push_back("leave " + std::to_string(id));
                           }}));
    ASSERT_TRUE(power.start([&](PowerMessage message) {
        otherThread |= std::this_thread::get_id() != mainThread;
        seen.push_back(message == PowerMessage::willSleep ? "sleep" : "wake");
    }));
    EXPECT_EQ(processes.pids(), std::vector<std::int32_t>{1});

    // Six lines are expected because process and host steps tell no watcher. Nothing waits after
    // this, so the two steps that follow "wake" at 0.15 must also have been played when runUntil
    // returns.
    ASSERT_TRUE(loop.runUntil([&] { return seen.size() == 6; }));
    EXPECT_THAT(seen, ElementsAre("join Keys", "join Pads", "sleep", "leave 1", "leave 3", "wake"));
    EXPECT_FALSE(otherThread);
    EXPECT_EQ(studio->stepsLeft(), 0u);
    // Counts the one sleep step, whose handler here does nothing but note the message.
    EXPECT_EQ(studio->sleepsAcknowledged(), 1);
    ASSERT_EQ(usb.devices().size(), 1u);
    EXPECT_EQ(usb.devices()[0].id, 2u);
    EXPECT_EQ(processes.pids(), std::vector<std::int32_t>{930});
    EXPECT_EQ(processes.info(930)->name, "Logic Pro");
    EXPECT_EQ(processes.loadAverage(), 3.5);
}

TEST(SimScript, StepsNamingWhatIsNotThereAreReportedWhenPlayedAndTheRestPlays) {
    SimTestLoop loop;
    auto studio = session(R"({"script": [
        {"at": 0, "do": "detach", "id": 9},
        {"at": 0, "do": "processEnd", "pid": 77},
        {"at": 0, "do": "audioRate", "device": "nothing", "rate": 44100},
        {"at": 0, "do": "midiOffline", "device": "nothing"},
        {"at": 0, "do": "attach", "device": {"id": 4}}]})");
    SimUsbRegistry usb(studio);
    // The capture starts before the loop runs, since the complaints are printed when the steps are
    // played and not when the text is read.
    testing::internal::CaptureStderr();
    int joined = 0;
    ASSERT_TRUE(usb.watch({[&](const auto& added) { joined += static_cast<int>(added.size()); }, {}}));
    // The attach stands last, so its device joining shows that the four steps before it were
    // played and did not stop the script. Device ids are printed in hexadecimal, hence 0x9.
    ASSERT_TRUE(loop.runUntil([&] { return joined == 1; }));
    std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_THAT(errors, HasSubstr("step 0: no attached device 0x9"));
    EXPECT_THAT(errors, HasSubstr("step 1: no process 77"));
    EXPECT_THAT(errors, HasSubstr("step 2: no audio device \"nothing\""));
    EXPECT_THAT(errors, HasSubstr("step 3: no MIDI device \"nothing\""));
}

TEST(SimScript, WithoutAWatcherTheStateStillChangesAndAWatcherGoneGetsNothing) {
    SimTestLoop loop;
    auto studio = session(R"({"script": [{"at": 0.02, "do": "attach", "device": {"id": 5}},
                                          {"at": 0.04, "do": "attach", "device": {"id": 6}}]})");
    int calls = 0;
    {
        // This registry is gone at the end of the block, before the loop has run, so its handler
        // must never be called even though both steps still play.
        SimUsbRegistry usb(studio);
        ASSERT_TRUE(usb.watch({[&](const auto&) { ++calls; }, {}}));
    }
    ASSERT_TRUE(loop.runUntil([&] { return studio->stepsLeft() == 0; }));
    // Leaves time for a call that was already on its way when the last step was played.
    loop.runFor(std::chrono::milliseconds(30));
    EXPECT_EQ(calls, 0);
    // A registry made after the script has ended still finds both devices, because the session
    // holds them and not the registry.
    EXPECT_EQ(SimUsbRegistry(studio).devices().size(), 2u);
}

TEST(SimScript, PowerCanBeUnavailable) {
    SimTestLoop loop;
    SimPowerEvents power(session(R"({"power": {"available": false}})"));
    EXPECT_FALSE(power.start([](PowerMessage) {}));
}

TEST(Platform, OneStudioPerProgramReportsItsProblemsOnceAndNamesItsOverloadStream) {
    SimTestLoop loop;
    TempDir dir;
    test::writeFile(dir / "studio.json", R"({
      "overloadStream": {"program": "replay.sh", "arguments": ["--fast"]},
      "notifications": {"file": "posted.jsonl"},
      "script": [{"at": 0, "do": "fly"}, {"at": 0, "do": "attach", "device": {"id": 8}}]})");
    ScopedEnv sim("ROOMTRACE_SIM", (dir / "studio.json").string());
    const auto platform = PlatformServices::fromEnvironment(&qtLoop);
    // Nothing is read before the first service is asked for.
    testing::internal::CaptureStderr();
    // Three services are asked for, one of them from a copy of the platform object. The bad step
    // must still be reported a single time, which shows that they share one studio that is read
    // once.
    auto usb = platform.usbRegistry();
    auto again = PlatformServices(platform).usbRegistry();
    auto notifier = platform.notifier();
    std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(errors, "simulated studio " + (dir / "studio.json").string() +
                          ": step 0 (\"fly\"): unknown step; skipped\n");
    // The program was given as a bare file name and comes back with the studio file's folder in
    // front of it; the arguments are left as they are.
    EXPECT_EQ(platform.overloadStreamCommand(), (CommandLine{(dir / "replay.sh").string(), {"--fast"}}));
    EXPECT_EQ(platform.audioDaemonProcess(), simAudioDaemon);
    ASSERT_TRUE(loop.runUntil([&] { return again->devices().size() == 1; }));
    // Both registries see the device, although only one of them was waited on.
    EXPECT_EQ(usb->devices(), again->devices());

    // A posted notification becomes one line of JSON in the file next to the studio, with its keys
    // in alphabetical order and the quotes in its text escaped.
    EXPECT_TRUE(notifier->post("Stagewarden", "CS12 Play did nothing \"here\"", "Basso"));
    EXPECT_EQ(test::readFile(dir / "posted.jsonl"),
              R"({"sound":"Basso","text":"CS12 Play did nothing \"here\"","title":"Stagewarden"})"
              "\n");
}

TEST(Platform, WithoutASimulatedStudioTheOverloadStreamIsTheSystemLog) {
    ScopedEnv sim("ROOMTRACE_SIM", "");
    // No event loop is handed over, as the two answers checked here are only a name and a command.
    const auto platform = PlatformServices::fromEnvironment(nullptr);
    EXPECT_EQ(platform.audioDaemonProcess(), systemAudioDaemon);
    EXPECT_EQ(platform.overloadStreamCommand(),
              (CommandLine{"/usr/bin/log",
                           {"stream", "--style", "compact", "--predicate",
                            "process == \"coreaudiod\" AND eventMessage CONTAINS \"issue_type\""}}));
}

TEST(SimServices, TheUpdateFeedReadsTheStudiosAddress) {
    struct Reader : UpdateFeed {
        // Writes down the address it is asked for and answers at once with an empty list, so
        // nothing is fetched from a network and the feeds can be temporary objects.
        std::vector<std::string> addresses;
        void fetch(const std::string& address, Handler handler) override {
            addresses.push_back(address);
            handler(std::vector<UpdateItem>{});
        }
    };
    auto reader = std::make_shared<Reader>();
    // The studio's address takes the place of the caller's. The second feed's studio names none,
    // so there the caller's goes through unchanged.
    SimUpdateFeed(session(R"({"updateFeed": "http://127.0.0.1:8123/appcast.xml"})"), reader)
        .fetch("https://example.com/appcast.xml", [](const UpdateFeedResult&) {});
    SimUpdateFeed(session("{}"), reader)
        .fetch("https://example.com/appcast.xml", [](const UpdateFeedResult&) {});
    EXPECT_THAT(reader->addresses,
                ElementsAre("http://127.0.0.1:8123/appcast.xml", "https://example.com/appcast.xml"));
}

TEST(SimServices, LoginItemsAndNotificationsFollowTheStudio) {
    auto studio = session(R"({"loginItems": {"status": 0, "needsApproval": true},
                              "notifications": {"available": true}})");
    SimLoginItems login(studio);
    EXPECT_EQ(login.status(), LoginStatus::notRegistered);
    // The studio answers at once.
    auto registered = [](LoginItems& items) {
        // Stays empty if the handler is not called before registerAgent returns, and then equals
        // no result, so a late answer fails the comparison.
        std::optional<Result<void>> answer;
        items.registerAgent([&](Result<void> result) { answer = std::move(result); });
        return answer;
    };
    EXPECT_EQ(registered(login), Result<void>());
    // "needsApproval" makes a successful registration end here and not at enabled. Taking it back
    // leads to notRegistered again.
    EXPECT_EQ(login.status(), LoginStatus::requiresApproval);
    EXPECT_EQ(login.unregisterAgent(), Result<void>());
    EXPECT_EQ(login.status(), LoginStatus::notRegistered);
    EXPECT_FALSE(login.openSettings());

    SimLoginItems failing(
        session(R"({"loginItems": {"status": 1, "failure": "The user manager did not answer."}})"));
    EXPECT_EQ(registered(failing), Result<void>(Error("The user manager did not answer.")));
    // The failure is handed to the caller and leaves the status as the studio set it, where 1
    // reads as enabled.
    EXPECT_EQ(failing.status(), LoginStatus::enabled);

    SimNotifier notifier(studio);
    EXPECT_TRUE(notifier.post("T", "x", "Basso"));
    // Without a file in the studio's "notifications", what was posted can be read back from the
    // session.
    EXPECT_EQ(studio->posted(), (std::vector<SimSession::Posted>{{"T", "x", "Basso"}}));
    EXPECT_FALSE(SimNotifier(session(R"({"notifications": {"available": false}})")).post("T", "x", ""));
}

}  // namespace
}  // namespace simScriptTests
}  // namespace roomtrace
