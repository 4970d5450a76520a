/*
 * Tests the audio devices in two steps. The first half hands made-up graph facts, metadata strings
 * and profiler messages to the pwaudio functions and compares the plain values they return, with
 * no server. The second runs LinuxAudioSystem against a server that Studio starts: a test changes
 * something there, turns the Qt loop with waitWithEvents until the change shows, and then reads
 * the state. ChangesSeen collects the reported changes and notes whether one came off the main
 * thread.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pipewire/pipewire.h>
#include <signal.h>
#include <spa/param/audio/format-utils.h>
#include <spa/param/profiler.h>
#include <spa/pod/builder.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QThread>
#include <chrono>
#include <map>
#include <thread>

#include "Platform/PipeWireStudio.hpp"
#include "Platform/linux/LinuxAudioSystem.hpp"
#include "Platform/linux/PipeWireAudioModel.hpp"
#include "Platform/qt/QtEventLoop.hpp"
#include "Support/QtLoop.hpp"
#include "Support/RunProcess.hpp"
#include "Support/TestEnv.hpp"

using roomtrace::test::qtLoop;

namespace roomtrace {
namespace {

namespace fs = std::filesystem;
using Env = std::map<std::string, std::string>;

// ---- The mapping from PipeWire's facts to devices, on made-up facts ----

pwaudio::NodeFacts node(AudioDeviceId id, std::string name, std::string description) {
    pwaudio::NodeFacts facts;
    facts.id = id;
    facts.name = std::move(name);
    facts.description = std::move(description);
    return facts;
}

TEST(PipeWireAudioModel, DevicesNamesDefaultsAndRates) {
    pwaudio::GraphFacts graph;
    graph.nodes = {node(40, "alsa_output.usb-RME", "Babyface Pro"),
                   node(41, "alsa_input.pci", "Built-in Mic")};
    graph.nodes[0].running = true;
    graph.nodes[0].rate = 96000;  // running at the rate its driver reported
    graph.nodes[1].rate = 96000;  // stale: not running any more
    graph.defaultSink = "alsa_output.usb-RME";
    graph.defaultSource = "gone";
    graph.clockRate = 48000;

    auto snapshot = pwaudio::snapshotOf(graph);
    ASSERT_EQ(snapshot.devices.size(), 2u);
    AudioDeviceInfo expected;
    expected.id = 40;
    expected.name = "Babyface Pro";
    expected.uid = "alsa_output.usb-RME";
    expected.nominalRate = 96000;
    expected.isAggregate = false;
    expected.alive = true;
    EXPECT_EQ(snapshot.devices[0], expected);
    EXPECT_EQ(snapshot.devices[1].nominalRate, 48000);
    EXPECT_EQ(snapshot.defaultOutput, 40u);
    EXPECT_EQ(snapshot.defaultInput, std::nullopt);

    // Node 41 is not running, so its rate comes from the graph: the forced rate wins over the
    // clock rate of 48000, and with neither set there is no rate at all. Its own 96000 never
    // shows.
    graph.forceRate = 44100;
    EXPECT_EQ(pwaudio::snapshotOf(graph).devices[1].nominalRate, 44100);
    graph.clockRate.reset();
    graph.forceRate.reset();
    EXPECT_EQ(pwaudio::snapshotOf(graph).devices[1].nominalRate, std::nullopt);
}

// Node names and descriptions are whatever a program set: devices carry them in the system's clean form,
// and the defaults still find their node by its name as the server gives it.
TEST(PipeWireAudioModel, NamesComeOutClean) {
    const std::string bad = "\xEF\xBF\xBD";
    pwaudio::GraphFacts graph;
    // The escape byte, the bell and the invalid byte 0xff each become one replacement character,
    // U+FFFD, while the newline and the tab become spaces. What follows the escape byte, [2J, is
    // plain text and stays.
    graph.nodes = {node(40, "sink\x1b[2J\nout", "Babyface\tPro\x07\xff")};
    // The default is given with the raw name. It does not equal the cleaned uid, so node 40 is
    // found only if the match is made on the names before cleaning.
    graph.defaultSink = "sink\x1b[2J\nout";
    auto snapshot = pwaudio::snapshotOf(graph);
    ASSERT_EQ(snapshot.devices.size(), 1u);
    EXPECT_EQ(snapshot.devices[0].name, "Babyface Pro" + bad + bad);
    EXPECT_EQ(snapshot.devices[0].uid, "sink" + bad + "[2J out");
    EXPECT_EQ(snapshot.defaultOutput, 40u);
}

// Device 0 in an expected change stands for the system as a whole, another number for that device.
// When node a is erased, defaultSink still says a but no longer finds a node, so the default
// output goes from 40 to none and is reported beside the device list. A forced rate reaches both
// nodes because both stood at the clock's 48000. A new description alone reports nothing.
TEST(PipeWireAudioModel, ChangesBetweenSnapshots) {
    pwaudio::GraphFacts graph;
    graph.nodes = {node(40, "a", "A"), node(41, "b", "B")};
    graph.defaultSink = "a";
    graph.clockRate = 48000;
    auto before = pwaudio::snapshotOf(graph);
    using P = AudioProperty;
    struct Case {
        const char* what;
        std::function<void(pwaudio::GraphFacts&)> change;
        std::vector<AudioChange> expected;
    } cases[] = {
        {"nothing", [](auto&) {}, {}},
        {"a device comes", [](auto& g) { g.nodes.push_back(node(42, "c", "C")); }, {{0, P::deviceList, 1}}},
        {"the default output goes with its device",
         [](auto& g) { g.nodes.erase(g.nodes.begin()); },
         {{0, P::deviceList, 1}, {0, P::defaultOutput, 1}}},
        {"the default output moves", [](auto& g) { g.defaultSink = "b"; }, {{0, P::defaultOutput, 1}}},
        {"the default input appears", [](auto& g) { g.defaultSource = "b"; }, {{0, P::defaultInput, 1}}},
        {"the graph rate is forced",
         [](auto& g) { g.forceRate = 44100; },
         {{40, P::nominalRate, 1}, {41, P::nominalRate, 1}}},
        {"a device fails", [](auto& g) { g.nodes[1].failed = true; }, {{41, P::alive, 1}}},
        {"a device is renamed", [](auto& g) { g.nodes[1].description = "B2"; }, {}},
    };
    for (const auto& c : cases) {
        auto changed = graph;
        c.change(changed);
        EXPECT_EQ(pwaudio::changesBetween(before, pwaudio::snapshotOf(changed)), c.expected) << c.what;
    }
}

// A default is read from a JSON object whose name is a string, a rate from a positive whole number
// with nothing after it. The malformed texts below must give none, not a partial reading such as
// 48000 from 48000x.
TEST(PipeWireAudioModel, MetadataValues) {
    EXPECT_EQ(pwaudio::defaultNodeName(R"({"name":"alsa_output.usb"})"), "alsa_output.usb");
    EXPECT_EQ(pwaudio::defaultNodeName(R"({ "name": "x y" })"), "x y");
    for (const char* bad : {"", "{", R"({"name":3})", R"(["a"])", "alsa_output"})
        EXPECT_EQ(pwaudio::defaultNodeName(bad), std::nullopt) << bad;
    EXPECT_EQ(pwaudio::defaultNodeName(nullptr), std::nullopt);
    EXPECT_EQ(pwaudio::settingRate("44100"), 44100);
    for (const char* bad : {"0", "", "48000x", "-1", "[ 48000 ]"})
        EXPECT_EQ(pwaudio::settingRate(bad), std::nullopt) << bad;
}

// One profiler message as the server sends it: per cycle its info, clock, driver and followers.
struct ProfileBuilder {
    // The builder writes into this fixed array and has no way to grow it, so a message must fit in
    // 4096 bytes. It keeps the addresses of buffer and outer, so the object must not be copied or
    // moved once made.
    std::uint8_t buffer[4096];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    spa_pod_frame outer{};

    ProfileBuilder() { spa_pod_builder_push_struct(&builder, &outer); }

    void block(std::uint32_t key, int id, int status) {
        spa_fraction latency{1024, 48000};
        spa_pod_builder_prop(&builder, key, 0);
        std::string name = "node-" + std::to_string(id);
        // The reader goes by position, so the order and types of these values matter. The name is
        // made from the id, which is how node-36 and node-41 come into the expected cycles.
        spa_pod_builder_add_struct(&builder, SPA_POD_Int(id), SPA_POD_String(name.c_str()), SPA_POD_Long(0),
                                   SPA_POD_Long(1), SPA_POD_Long(2), SPA_POD_Long(3), SPA_POD_Int(status),
                                   SPA_POD_Fraction(&latency));
    }

    void cycle(int driver, int xruns, std::uint32_t rate, std::vector<std::pair<int, int>> followers) {
        spa_pod_frame object{};
        spa_pod_builder_push_object(&builder, &object, SPA_TYPE_OBJECT_Profiler, 0);
        spa_pod_builder_prop(&builder, SPA_PROFILER_info, 0);
        spa_pod_builder_add_struct(&builder, SPA_POD_Long(7), SPA_POD_Float(0.1f), SPA_POD_Float(0.1f),
                                   SPA_POD_Float(0.1f), SPA_POD_Int(xruns));
        // The rate travels as the length of one sample, 1/48000 s, and cyclesOf has to turn it
        // back into 48000.
        spa_fraction clockRate{1, rate};
        spa_pod_builder_prop(&builder, SPA_PROFILER_clock, 0);
        spa_pod_builder_add_struct(&builder, SPA_POD_Int(0), SPA_POD_Int(driver), SPA_POD_String("clock"),
                                   SPA_POD_Long(0), SPA_POD_Fraction(&clockRate), SPA_POD_Long(0),
                                   SPA_POD_Long(1024), SPA_POD_Long(0), SPA_POD_Double(1.0), SPA_POD_Long(0));
        // The driver gets status 3, the same as the followers that are not late, so only a
        // follower can make these cycles late.
        block(SPA_PROFILER_driverBlock, driver, 3);
        for (auto [id, status] : followers) block(SPA_PROFILER_followerBlock, id, status);
        spa_pod_builder_pop(&builder, &object);
    }

    const spa_pod* done() { return static_cast<const spa_pod*>(spa_pod_builder_pop(&builder, &outer)); }
};

TEST(PipeWireAudioModel, ProfilerCyclesGiveRatesXrunsAndLateNodes) {
    ProfileBuilder profile;
    profile.cycle(36, 0, 48000, {{41, 3}});
    // Node 41 was still running and node 42 waited for it: a late cycle, and 41 was the late one.
    profile.cycle(36, 2, 48000, {{41, 2}, {42, 0}, {43, 3}});
    profile.cycle(50, 0, 44100, {});
    auto cycles = pwaudio::cyclesOf(profile.done());
    ASSERT_EQ(cycles.size(), 3u);
    EXPECT_EQ(cycles[0], (pwaudio::Cycle{36, 48000.0, 0u, false, {41}, "node-36", {}}));
    EXPECT_EQ(cycles[1], (pwaudio::Cycle{36, 48000.0, 2u, true, {41, 42, 43}, "node-36", {{41, "node-41"}}}));
    EXPECT_EQ(cycles[2], (pwaudio::Cycle{50, 44100.0, 0u, false, {}, "node-50", {}}));
    EXPECT_TRUE(pwaudio::cyclesOf(nullptr).empty());
}

TEST(PipeWireAudioModel, OverloadReportsFromXrunsAndLateFollowers) {
    using pwaudio::Cycle;
    using R = OverloadReport;
    // Hides the node function above. fromZero says whether a driver's first count is itself
    // growth: node 37 reports its 2 xruns at once, while node 36 with 5 only sets a starting
    // point.
    auto node = [](std::string name, std::optional<std::string> description, std::optional<std::string> app,
                   bool fromZero = false) {
        return pwaudio::GraphNode{std::move(name), std::move(description), std::move(app), fromZero, {}};
    };
    std::map<std::uint32_t, pwaudio::GraphNode> nodes = {
        {36, node("alsa_output.usb", "Scarlett 2i2", std::nullopt)},
        {37, node("alsa_output.new", std::nullopt, std::nullopt, true)},
        {41, node("bitwig-out", std::nullopt, "Bitwig Studio")},
        {42, node("slow-client", std::nullopt, std::nullopt)}};
    struct Case {
        const char* what;
        std::vector<Cycle> cycles;
        std::vector<R> expected;
    } cases[] = {
        {"a driver seen for the first time counts from where it stands",
         {{36, 48000.0, 5u, false, {}, "d", {}}},
         {}},
        {"its count grows: one report with the growth",
         {{36, 48000.0, 7u, false, {}, "d", {}}, {36, 48000.0, 10u, false, {}, "d", {}}},
         {{"xrun", "Scarlett 2i2", std::nullopt, 5}}},
        {"a driver that appeared while watched counts from zero; no description: its node name",
         {{37, 48000.0, 2u, false, {}, "d", {}}},
         {{"xrun", "alsa_output.new", std::nullopt, 2}}},
        {"late followers by application name, else node name; repeats summed",
         {{36, 48000.0, 10u, true, {41, 42}, "d", {{41, "x"}, {42, "y"}}},
          {36, 48000.0, 10u, true, {41}, "d", {{41, "x"}}}},
         {{"late", "Scarlett 2i2", "Bitwig Studio", 2}, {"late", "Scarlett 2i2", "slow-client", 1}}},
        {"a late cycle without a started follower names no program; an unknown driver its profiler name",
         {{99, std::nullopt, std::nullopt, true, {}, "Dummy-Driver", {}}},
         {{"late", "Dummy-Driver", std::nullopt, 1}}},
        {"an unknown late follower by its profiler name",
         {{36, 48000.0, 10u, true, {77}, "d", {{77, "pw-play"}}}},
         {{"late", "Scarlett 2i2", "pw-play", 1}}},
    };
    // The cases share nodes, and the xrun counts stay in it from one to the next, so their order
    // matters. The first case leaves driver 36 at 5; the second brings 7 and then 10, giving 2 + 3
    // = 5 in one report. The later cases with driver 36 repeat 10, so no xrun report joins the
    // late ones.
    for (const auto& c : cases) EXPECT_EQ(pwaudio::overloadsOf(c.cycles, nodes), c.expected) << c.what;
}

// ---- Against a real PipeWire and WirePlumber ----

using namespace pwtest;

// The audio changes handed to the handler, and whether any came off the main thread.
struct ChangesSeen {
    std::vector<AudioChange> changes;
    bool offMainThread = false;

    // The handler keeps the address of this object, so a copy would not see the changes. It needs
    // a living QCoreApplication to compare threads with, and on a wrong thread only sets a flag,
    // which tests check at their end.
    AudioSystem::ChangeHandler handler() {
        return [this](const AudioChange& change) {
            if (QThread::currentThread() != QCoreApplication::instance()->thread()) offMainThread = true;
            changes.push_back(change);
        };
    }
    // Looks at everything since the list was last cleared, so a test that waits for a second
    // change of the same kind must clear changes first.
    bool saw(AudioDeviceId device, AudioProperty property) const {
        for (const auto& c : changes)
            if (c.device == device && c.property == property) return true;
        return false;
    }
};

std::optional<AudioDeviceId> deviceWithUid(const AudioSystem& audio, const std::string& uid) {
    for (AudioDeviceId id : audio.devices())
        if (auto info = audio.device(id); info && info->uid == uid) return id;
    return std::nullopt;
}

TEST(LinuxAudioSystem, FollowsDevicesDefaultsAndRateOfARealServer) {
    // app comes first because the handler asks for the application's thread, and audio is made
    // after studio so that it is gone before the server is.
    QtApp app;
    Studio studio;
    studio.addSink("studio-a", "Studio Out A");
    ASSERT_TRUE(waitWithEvents([&] { return !studio.globalId("studio-a").empty(); }));

    LinuxAudioSystem audio(&qtLoop, studio.socket());
    auto a = deviceWithUid(audio, "studio-a");
    ASSERT_TRUE(a.has_value()) << "the device list is filled when the constructor returns";
    auto info = audio.device(*a);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->name, "Studio Out A");
    EXPECT_EQ(info->nominalRate, 48000);
    EXPECT_EQ(info->alive, true);
    EXPECT_EQ(info->isAggregate, false);
    EXPECT_EQ(info->clockSourceName, std::nullopt);
    // The default is settled before the watch begins, so its first arrival cannot be taken for the
    // later change to studio-b.
    ASSERT_TRUE(waitWithEvents([&] { return audio.defaultOutput() == a; }));

    ChangesSeen seen;
    audio.watch(seen.handler());

    studio.addSink("studio-b", "Studio Out B");
    ASSERT_TRUE(waitWithEvents([&] { return deviceWithUid(audio, "studio-b").has_value(); }));
    auto b = *deviceWithUid(audio, "studio-b");
    EXPECT_TRUE(waitWithEvents([&] { return seen.saw(0, AudioProperty::deviceList); }));

    ASSERT_EQ(studio.run({"wpctl", "set-default", studio.globalId("studio-b")}).status, 0);
    EXPECT_TRUE(waitWithEvents([&] { return seen.saw(0, AudioProperty::defaultOutput); }));
    EXPECT_EQ(audio.defaultOutput(), b);

    ASSERT_EQ(studio.run({"pw-metadata", "-n", "settings", "0", "clock.force-rate", "44100"}).status, 0);
    EXPECT_TRUE(waitWithEvents(
        [&] { return seen.saw(*a, AudioProperty::nominalRate) && seen.saw(b, AudioProperty::nominalRate); }));
    EXPECT_EQ(audio.device(*a)->nominalRate, 44100);
    EXPECT_EQ(audio.device(b)->nominalRate, 44100);

    // Both kinds of change awaited below were already seen when studio-b came and became the
    // default; without clearing, the first wait would end at once.
    seen.changes.clear();
    studio.removeNode("studio-b");
    EXPECT_TRUE(waitWithEvents([&] { return seen.saw(0, AudioProperty::deviceList); }));
    EXPECT_EQ(audio.device(b), std::nullopt);
    EXPECT_EQ(deviceWithUid(audio, "studio-a"), a);
    EXPECT_TRUE(waitWithEvents([&] {
        // The new default is the server's choice and may come after a time without one, so the
        // value is awaited along with the change.
        return seen.saw(0, AudioProperty::defaultOutput) && audio.defaultOutput() == a;
    })) << "the default output falls back to the remaining device";

    EXPECT_FALSE(seen.offMainThread);
}

TEST(LinuxAudioSystem, AServerThatGoesAwayEmptiesTheSystemUntilItComesBack) {
    QtApp app;
    Studio studio;
    studio.addSink("studio-a", "Studio Out A");
    LinuxAudioSystem audio(&qtLoop, studio.socket());
    ASSERT_TRUE(waitWithEvents([&] { return deviceWithUid(audio, "studio-a") && audio.defaultOutput(); }));
    ChangesSeen seen;
    audio.watch(seen.handler());

    // SIGKILL cannot be handled, so the server gets no chance to take its devices down in order
    // first.
    studio.stopServer(SIGKILL);
    EXPECT_TRUE(waitWithEvents([&] { return seen.saw(0, AudioProperty::deviceList); }));
    EXPECT_TRUE(audio.devices().empty());
    EXPECT_EQ(audio.defaultOutput(), std::nullopt);
    // Not waited for: by the time the device list change is seen, the default's change must have
    // come as well.
    EXPECT_TRUE(seen.saw(0, AudioProperty::defaultOutput));

    studio.startServer();
    // A name not used before, so finding it proves that the same audio object has reached the new
    // server.
    studio.addSink("studio-c", "Studio Out C");
    EXPECT_TRUE(waitWithEvents([&] { return deviceWithUid(audio, "studio-c").has_value(); }))
        << "the system is connected again";
    EXPECT_FALSE(seen.offMainThread);
}

TEST(LinuxAudioSystem, NoServerIsAnEmptySystem) {
    QtApp app;
    TempDir dir;
    LinuxAudioSystem audio(&qtLoop, (dir / "no-such-socket").string());
    ChangesSeen seen;
    audio.watch(seen.handler());
    EXPECT_TRUE(audio.devices().empty());
    EXPECT_EQ(audio.device(1), std::nullopt);
    EXPECT_EQ(audio.defaultOutput(), std::nullopt);
    EXPECT_EQ(audio.defaultInput(), std::nullopt);
    // Gives a queued change its chance to arrive; otherwise the list could be empty merely because
    // nothing had been delivered yet.
    QCoreApplication::processEvents();
    EXPECT_TRUE(seen.changes.empty());
}

TEST(LinuxAudioSystem, AClientThatCannotKeepUpOverloadsTheDevice) {
    QtApp app;
    Studio studio;
    studio.addSink("studio-a", "Studio Out A");
    LinuxAudioSystem audio(&qtLoop, studio.socket());
    ASSERT_TRUE(waitWithEvents([&] { return deviceWithUid(audio, "studio-a").has_value(); }));
    auto a = *deviceWithUid(audio, "studio-a");
    ChangesSeen seen;
    audio.watch(seen.handler());

    // Started after the watch so that its first overruns are not missed, and kept until the end of
    // the test.
    SlowClient slow(studio.socket(), "studio-a");
    EXPECT_TRUE(waitWithEvents([&] { return seen.saw(a, AudioProperty::processorOverload); }));
    for (const auto& change : seen.changes)
        if (change.property == AudioProperty::processorOverload) {
            EXPECT_EQ(change.device, a);
            EXPECT_GE(change.count, 1);
        }
    EXPECT_FALSE(seen.offMainThread);
}

}  // namespace
}  // namespace roomtrace
