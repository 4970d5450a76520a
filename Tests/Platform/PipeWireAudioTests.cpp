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
#include <QElapsedTimer>
#include <QThread>
#include <chrono>
#include <map>
#include <thread>

#include "Platform/linux/LinuxAudioSystem.hpp"
#include "Platform/linux/PipeWireAudioModel.hpp"
#include "Support/RunProcess.hpp"
#include "Support/TestEnv.hpp"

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

    graph.forceRate = 44100;
    EXPECT_EQ(pwaudio::snapshotOf(graph).devices[1].nominalRate, 44100);
    graph.clockRate.reset();
    graph.forceRate.reset();
    EXPECT_EQ(pwaudio::snapshotOf(graph).devices[1].nominalRate, std::nullopt);
}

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
    std::uint8_t buffer[4096];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    spa_pod_frame outer{};

    ProfileBuilder() { spa_pod_builder_push_struct(&builder, &outer); }

    void block(std::uint32_t key, int id, int status) {
        spa_fraction latency{1024, 48000};
        spa_pod_builder_prop(&builder, key, 0);
        spa_pod_builder_add_struct(&builder, SPA_POD_Int(id), SPA_POD_String("node"), SPA_POD_Long(0),
                                   SPA_POD_Long(1), SPA_POD_Long(2), SPA_POD_Long(3), SPA_POD_Int(status),
                                   SPA_POD_Fraction(&latency));
    }

    void cycle(int driver, int xruns, std::uint32_t rate, std::vector<std::pair<int, int>> followers) {
        spa_pod_frame object{};
        spa_pod_builder_push_object(&builder, &object, SPA_TYPE_OBJECT_Profiler, 0);
        spa_pod_builder_prop(&builder, SPA_PROFILER_info, 0);
        spa_pod_builder_add_struct(&builder, SPA_POD_Long(7), SPA_POD_Float(0.1f), SPA_POD_Float(0.1f),
                                   SPA_POD_Float(0.1f), SPA_POD_Int(xruns));
        spa_fraction clockRate{1, rate};
        spa_pod_builder_prop(&builder, SPA_PROFILER_clock, 0);
        spa_pod_builder_add_struct(&builder, SPA_POD_Int(0), SPA_POD_Int(driver), SPA_POD_String("clock"),
                                   SPA_POD_Long(0), SPA_POD_Fraction(&clockRate), SPA_POD_Long(0),
                                   SPA_POD_Long(1024), SPA_POD_Long(0), SPA_POD_Double(1.0), SPA_POD_Long(0));
        block(SPA_PROFILER_driverBlock, driver, 3);
        for (auto [id, status] : followers) block(SPA_PROFILER_followerBlock, id, status);
        spa_pod_builder_pop(&builder, &object);
    }

    const spa_pod* done() { return static_cast<const spa_pod*>(spa_pod_builder_pop(&builder, &outer)); }
};

TEST(PipeWireAudioModel, ProfilerCyclesGiveRatesXrunsAndLateNodes) {
    ProfileBuilder profile;
    profile.cycle(36, 0, 48000, {{41, 3}});
    profile.cycle(36, 2, 48000, {{41, 1}, {42, 3}});  // node 41 had not finished: a late cycle
    profile.cycle(50, 0, 44100, {});
    auto cycles = pwaudio::cyclesOf(profile.done());
    ASSERT_EQ(cycles.size(), 3u);
    EXPECT_EQ(cycles[0], (pwaudio::Cycle{36, 48000.0, 0u, false, {41}}));
    EXPECT_EQ(cycles[1], (pwaudio::Cycle{36, 48000.0, 2u, true, {41, 42}}));
    EXPECT_EQ(cycles[2], (pwaudio::Cycle{50, 44100.0, 0u, false, {}}));
    EXPECT_TRUE(pwaudio::cyclesOf(nullptr).empty());
}

// ---- Against a real PipeWire and WirePlumber ----

// A program that runs in the background for the life of the object, with its output in a log file.
// It is killed with its parent should the test die first.
class Daemon {
  public:
    Daemon(std::vector<std::string> args, const Env& env, const fs::path& log) {
        std::vector<std::string> envText = roomtrace::test::environmentWith(env);
        std::vector<char*> envp, argv;
        for (auto& e : envText) envp.push_back(e.data());
        envp.push_back(nullptr);
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(1);
            int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            int null = ::open("/dev/null", O_RDONLY);
            ::dup2(null, 0);
            ::execvpe(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
    }
    ~Daemon() { stop(); }
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    void stop(int signal = SIGTERM) {
        if (pid_ <= 0) return;
        ::kill(pid_, signal);
        for (int i = 0; i < 300; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
};

bool waitFor(const std::function<bool()>& done, int milliseconds = 10000) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > milliseconds) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// A private session bus, PipeWire and WirePlumber in a temporary folder, and the tools to change them.
class Studio {
  public:
    Studio() {
        fs::create_directories(runtime_);
        fs::permissions(runtime_, fs::perms::owner_all, fs::perm_options::replace);
        env_ = {{"XDG_RUNTIME_DIR", runtime_.string()},
                {"PIPEWIRE_RUNTIME_DIR", runtime_.string()},
                {"PIPEWIRE_REMOTE", socket()},
                {"XDG_CONFIG_HOME", (dir_ / "config").string()},
                {"XDG_STATE_HOME", (dir_ / "state").string()},
                {"XDG_DATA_HOME", (dir_ / "data").string()},
                {"HOME", (dir_ / "home").string()},
                {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (runtime_ / "bus").string()},
                {"PIPEWIRE_DEBUG", "1"},
                {"WIREPLUMBER_DEBUG", "1"}};
        bus_.emplace(std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--nopidfile",
                                              "--address=unix:path=" + (runtime_ / "bus").string()},
                     env_, dir_ / "dbus.log");
        EXPECT_TRUE(waitFor([&] { return fs::exists(runtime_ / "bus"); })) << "the session bus did not start";
        startServer();
    }

    void startServer() {
        pipewire_.emplace(std::vector<std::string>{"pipewire"}, env_, dir_ / "pipewire.log");
        EXPECT_TRUE(waitFor([&] {
            return run({"pw-cli", "info", "0"}).status == 0;
        })) << "PipeWire did not start";
        wireplumber_.emplace(std::vector<std::string>{"wireplumber"}, env_, dir_ / "wireplumber.log");
        // WirePlumber is ready once it has made the metadata that holds the defaults.
        EXPECT_TRUE(waitFor([&] {
            return run({"pw-cli", "ls", "Metadata"}).out.find("\"default\"") != std::string::npos;
        })) << "WirePlumber did not start";
    }

    void stopServer(int signal = SIGTERM) {
        wireplumber_.reset();
        if (pipewire_) pipewire_->stop(signal);
        pipewire_.reset();
    }

    test::ProcessResult run(const std::vector<std::string>& command) const {
        std::vector<std::string> args(command.begin() + 1, command.end());
        return test::runProcess("/usr/bin/" + command[0], args, env_);
    }

    void addSink(const std::string& name, const std::string& description) {
        auto result =
            run({"pw-cli", "create-node", "adapter",
                 "{ factory.name=support.null-audio-sink node.name=" + name + " node.description=\"" +
                     description + "\" media.class=Audio/Sink object.linger=true audio.position=[FL FR] }"});
        EXPECT_EQ(result.status, 0) << result.err;
    }

    void removeNode(const std::string& name) { EXPECT_EQ(run({"pw-cli", "destroy", name}).status, 0); }

    std::string globalId(const std::string& name) const {
        std::string out = run({"pw-cli", "info", name}).out;
        auto at = out.find("id: ");
        if (at == std::string::npos) return "";
        return out.substr(at + 4, out.find('\n', at) - at - 4);
    }

    std::string socket() const { return (runtime_ / "pipewire-0").string(); }

  private:
    TempDir dir_;
    fs::path runtime_ = dir_ / "run";
    Env env_;
    std::optional<Daemon> bus_, pipewire_, wireplumber_;
};

struct App {
    int argc = 1;
    char name[5] = "test";
    char* argv[2] = {name, nullptr};
    QCoreApplication app{argc, argv};
};

// What the handler saw, and whether every call came on the main thread.
struct Recorder {
    std::vector<AudioChange> changes;
    bool offMainThread = false;

    AudioSystem::ChangeHandler handler() {
        return [this](const AudioChange& change) {
            if (QThread::currentThread() != QCoreApplication::instance()->thread()) offMainThread = true;
            changes.push_back(change);
        };
    }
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
    App app;
    Studio studio;
    studio.addSink("studio-a", "Studio Out A");
    ASSERT_TRUE(waitFor([&] { return !studio.globalId("studio-a").empty(); }));

    LinuxAudioSystem audio(studio.socket());
    auto a = deviceWithUid(audio, "studio-a");
    ASSERT_TRUE(a.has_value()) << "the device list is filled when the constructor returns";
    auto info = audio.device(*a);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->name, "Studio Out A");
    EXPECT_EQ(info->nominalRate, 48000);
    EXPECT_EQ(info->alive, true);
    EXPECT_EQ(info->isAggregate, false);
    EXPECT_EQ(info->clockSourceName, std::nullopt);
    ASSERT_TRUE(waitFor([&] { return audio.defaultOutput() == a; }));

    Recorder seen;
    audio.watch(seen.handler());

    studio.addSink("studio-b", "Studio Out B");
    ASSERT_TRUE(waitFor([&] { return deviceWithUid(audio, "studio-b").has_value(); }));
    auto b = *deviceWithUid(audio, "studio-b");
    EXPECT_TRUE(waitFor([&] { return seen.saw(0, AudioProperty::deviceList); }));

    ASSERT_EQ(studio.run({"wpctl", "set-default", studio.globalId("studio-b")}).status, 0);
    EXPECT_TRUE(waitFor([&] { return seen.saw(0, AudioProperty::defaultOutput); }));
    EXPECT_EQ(audio.defaultOutput(), b);

    ASSERT_EQ(studio.run({"pw-metadata", "-n", "settings", "0", "clock.force-rate", "44100"}).status, 0);
    EXPECT_TRUE(waitFor(
        [&] { return seen.saw(*a, AudioProperty::nominalRate) && seen.saw(b, AudioProperty::nominalRate); }));
    EXPECT_EQ(audio.device(*a)->nominalRate, 44100);
    EXPECT_EQ(audio.device(b)->nominalRate, 44100);

    seen.changes.clear();
    studio.removeNode("studio-b");
    EXPECT_TRUE(waitFor([&] { return seen.saw(0, AudioProperty::deviceList); }));
    EXPECT_EQ(audio.device(b), std::nullopt);
    EXPECT_EQ(deviceWithUid(audio, "studio-a"), a);
    EXPECT_TRUE(waitFor([&] {
        return seen.saw(0, AudioProperty::defaultOutput) && audio.defaultOutput() == a;
    })) << "the default output falls back to the remaining device";

    EXPECT_FALSE(seen.offMainThread);
}

TEST(LinuxAudioSystem, AServerThatGoesAwayEmptiesTheSystemUntilItComesBack) {
    App app;
    Studio studio;
    studio.addSink("studio-a", "Studio Out A");
    LinuxAudioSystem audio(studio.socket());
    ASSERT_TRUE(waitFor([&] { return deviceWithUid(audio, "studio-a") && audio.defaultOutput(); }));
    Recorder seen;
    audio.watch(seen.handler());

    studio.stopServer(SIGKILL);
    EXPECT_TRUE(waitFor([&] { return seen.saw(0, AudioProperty::deviceList); }));
    EXPECT_TRUE(audio.devices().empty());
    EXPECT_EQ(audio.defaultOutput(), std::nullopt);
    EXPECT_TRUE(seen.saw(0, AudioProperty::defaultOutput));

    studio.startServer();
    studio.addSink("studio-c", "Studio Out C");
    EXPECT_TRUE(waitFor([&] { return deviceWithUid(audio, "studio-c").has_value(); }))
        << "the system is connected again";
    EXPECT_FALSE(seen.offMainThread);
}

TEST(LinuxAudioSystem, NoServerIsAnEmptySystem) {
    App app;
    TempDir dir;
    LinuxAudioSystem audio((dir / "no-such-socket").string());
    Recorder seen;
    audio.watch(seen.handler());
    EXPECT_TRUE(audio.devices().empty());
    EXPECT_EQ(audio.device(1), std::nullopt);
    EXPECT_EQ(audio.defaultOutput(), std::nullopt);
    EXPECT_EQ(audio.defaultInput(), std::nullopt);
    QCoreApplication::processEvents();
    EXPECT_TRUE(seen.changes.empty());
}

// A playback stream whose processing takes far longer than one cycle of the device it plays to.
class SlowClient {
  public:
    SlowClient(const std::string& socket, const std::string& target) {
        loop_ = pw_thread_loop_new("slow-client", nullptr);
        context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
        pw_thread_loop_start(loop_);
        pw_thread_loop_lock(loop_);
        core_ =
            pw_context_connect(context_, pw_properties_new(PW_KEY_REMOTE_NAME, socket.c_str(), nullptr), 0);
        if (core_) {
            stream_ = pw_stream_new(core_, "slow-client",
                                    pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY,
                                                      "Playback", PW_KEY_TARGET_OBJECT, target.c_str(),
                                                      PW_KEY_NODE_LATENCY, "1024/48000", nullptr));
            static const pw_stream_events events = [] {
                pw_stream_events e{};
                e.version = PW_VERSION_STREAM_EVENTS;
                e.process = onProcess;
                return e;
            }();
            pw_stream_add_listener(stream_, &listener_, &events, this);
            std::uint8_t buffer[1024];
            spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
            spa_audio_info_raw raw{};
            raw.format = SPA_AUDIO_FORMAT_F32;
            raw.channels = 2;
            raw.rate = 48000;
            const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &raw)};
            pw_stream_connect(
                stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                             PW_STREAM_FLAG_RT_PROCESS),
                params, 1);
        }
        pw_thread_loop_unlock(loop_);
    }
    ~SlowClient() {
        pw_thread_loop_stop(loop_);
        if (stream_) pw_stream_destroy(stream_);
        if (core_) pw_core_disconnect(core_);
        pw_context_destroy(context_);
        pw_thread_loop_destroy(loop_);
    }

  private:
    static void onProcess(void* data) {
        auto* self = static_cast<SlowClient*>(data);
        pw_buffer* buffer = pw_stream_dequeue_buffer(self->stream_);
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        if (buffer) pw_stream_queue_buffer(self->stream_, buffer);
    }

    pw_thread_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    pw_stream* stream_ = nullptr;
    spa_hook listener_{};
};

TEST(LinuxAudioSystem, AClientThatCannotKeepUpOverloadsTheDevice) {
    App app;
    Studio studio;
    studio.addSink("studio-a", "Studio Out A");
    LinuxAudioSystem audio(studio.socket());
    ASSERT_TRUE(waitFor([&] { return deviceWithUid(audio, "studio-a").has_value(); }));
    auto a = *deviceWithUid(audio, "studio-a");
    Recorder seen;
    audio.watch(seen.handler());

    SlowClient slow(studio.socket(), "studio-a");
    EXPECT_TRUE(waitFor([&] { return seen.saw(a, AudioProperty::processorOverload); }));
    for (const auto& change : seen.changes)
        if (change.property == AudioProperty::processorOverload) {
            EXPECT_EQ(change.device, a);
            EXPECT_GE(change.count, 1);
        }
    EXPECT_FALSE(seen.offMainThread);
}

}  // namespace
}  // namespace roomtrace
