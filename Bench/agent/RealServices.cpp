// The agent on this machine's real services instead of the simulated studio: a private PipeWire with
// WirePlumber, a private session bus, a private system bus with a logind stand-in, the real /proc with a
// crowd of sleeping processes, the real USB tree and udev. Beside it, started at the same moment, the
// watchers a user would otherwise run for the same facts: pw-mon (audio graph), udevadm monitor --udev
// (USB), dbus-monitor (sleep and wake on the system bus) and tail -F (ControlCore's log); their summed
// CPU and peak RSS are the reference.
//
// Three windows: idle (nothing changes), activity (a null sink added or removed every 2 s), and last a
// look at the bad cases: PipeWire stopped with SIGSTOP while the agent runs (the agent must still stop
// at once on SIGTERM and write STOP), after a sleep and wake through the logind stand-in.

#include "RealServices.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <functional>
#include <numeric>

#include "Measure.hpp"
#include "Platform/linux/LinuxProcessTable.hpp"
#include "Support/PrivatePipeWire.hpp"
#include "Support/Wait.hpp"
#include "support/Crowd.hpp"
#include "support/RunChild.hpp"

namespace roomtrace::bench {

namespace {

constexpr double rssGoalMB = 15;
constexpr double idleGoalPercent = 0.1;
constexpr double activityGoalRatio = 1.5;
constexpr int crowdSize = 700;
constexpr double sinkEvery = 2;

// A program whose standard input is a pipe held here (the logind stand-in ends when it closes) and
// whose output goes to a file.
struct Piped {
    pid_t pid = -1;
    int input = -1;

    Piped(const std::vector<std::string>& argv, const fs::path& output) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) < 0) return;
        pid = spawn(argv, {.inputFd = ends[0], .output = output.string(), .errors = output.string()});
        ::close(ends[0]);
        input = ends[1];
    }
    ~Piped() {
        if (input >= 0) ::close(input);
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
    void say(const std::string& line) const {
        [[maybe_unused]] auto n = ::write(input, (line + "\n").data(), line.size() + 1);
    }
};

// Runs a command to its end with the services' environment, both its outputs into `log`; its exit status.
int run(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
        const fs::path& log) {
    return runChild(argv, {.environment = environment,
                           .input = "/dev/null",
                           .output = log.string(),
                           .errors = log.string()})
        .status;
}

// Checks `done` every 50 ms until it holds or `seconds` have passed.
bool waitUntil(const std::function<bool()>& done, double seconds) {
    return test::waitUntil(
        done, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(seconds)),
        [] { std::this_thread::sleep_for(50ms); });
}

std::string fileText(const fs::path& path) {
    std::ifstream file(path);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

struct Window {
    double seconds = 0;
    std::vector<double> cpu;  // per child
};

// CPU time of each child over a window, during which `during` is called every 100 ms with the elapsed
// seconds.
template <typename During>
Window measure(std::vector<Child>& children, double seconds, During during) {
    Window window;
    std::vector<double> before;
    for (auto& child : children) before.push_back(cpuSeconds(child.pid).value_or(0));
    auto start = std::chrono::steady_clock::now();
    for (double elapsed = 0; elapsed < seconds;
         elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()) {
        during(elapsed);
        std::this_thread::sleep_for(100ms);
    }
    window.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (std::size_t i = 0; i < children.size(); ++i)
        window.cpu.push_back(cpuSeconds(children[i].pid).value_or(before[i]) - before[i]);
    return window;
}

}  // namespace

int benchRealServices(const RealServicesOptions& options) {
    int failures = 0;
    auto fail = [&](const std::string& why) {
        std::printf("FAILED: %s\n", why.c_str());
        ++failures;
    };

    fs::path work = fs::temp_directory_path() / ("bench-agent-real-" + std::to_string(::getpid()));
    fs::path system = work / "system";
    for (const auto& dir : {system, work / "home", work / "log"}) fs::create_directories(dir);
    std::ofstream(work / "ControlCore.log") << "[09:00:00] Log started\n";
    const std::string systemBus = "unix:path=" + (system / "bus").string();
    const fs::path logPath = work / "log" / "hubtrail.log";

    // The services, each ready before the next starts: the session bus, PipeWire and WirePlumber, then the
    // system bus and the logind stand-in.
    std::optional<test::PrivatePipeWire> pipewire(
        std::in_place, work,
        test::PrivatePipeWire::Env{{"DBUS_SYSTEM_BUS_ADDRESS", systemBus},
                                   {"HUBTRAIL_DIR", (work / "log").string()},
                                   {"HUBTRAIL_CC", (work / "ControlCore.log").string()},
                                   {"TZ", "UTC"}});
    if (!pipewire->failure().empty()) fail(pipewire->failure());
    // ROOMTRACE_SIM removed: the agent takes this machine's services.
    std::vector<std::string> environment = {"ROOMTRACE_SIM"};
    for (const auto& [name, value] : pipewire->env()) environment.push_back(name + "=" + value);
    Child systemBusDaemon{"system bus"};
    systemBusDaemon.pid =
        start({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + systemBus},
              environment, work / "system-bus.log");
    if (!waitUntil([&] { return fs::exists(system / "bus"); }, 10))
        fail("the private system bus did not start");
    std::optional<Piped> login(std::in_place,
                               std::vector<std::string>{options.login1Program, systemBus, "login1"},
                               work / "login1.log");
    if (!waitUntil([&] { return fileText(work / "login1.log").find("READY") != std::string::npos; }, 10))
        fail("the logind stand-in did not start");

    LinuxProcessTable table;
    // Last to go: it waits for every child of this process when it ends.
    std::optional<Crowd> crowd(std::in_place, crowdSize);
    crowd->waitUntilStarted(table);
    const std::size_t crowded = crowd->size();

    std::vector<Child> children = {{"stagewarden-recorder"},
                                   {"pw-mon"},
                                   {"udevadm monitor --udev"},
                                   {"dbus-monitor (system bus)"},
                                   {"tail -F ControlCore.log"}};
    Child& agent = children[0];
    agent.pid = start({options.agentProgram}, environment, work / "agent.err");
    children[1].pid = start({"/usr/bin/pw-mon"}, environment, "");
    children[2].pid = start({options.udevadmProgram, "monitor", "--udev"}, environment, "");
    children[3].pid = start({"/usr/bin/dbus-monitor", "--address", systemBus}, environment, "");
    children[4].pid = start({"/usr/bin/tail", "-F", (work / "ControlCore.log").string()}, environment, "");
    bool haveUdevadm = fs::exists(options.udevadmProgram);

    // Start-up ends with the audio snapshot (AUDIO_DEFAULTS) and the USB pass; two seconds let all settle.
    bool started = waitUntil([&] { return countKeyword(logLines(logPath), "AUDIO_DEFAULTS") > 0; }, 30);
    if (!started) fail("the agent did not write its start-up lines within 30 s");
    std::this_thread::sleep_for(2s);

    Window idle = measure(children, options.seconds, [](double) {});
    int sinks = 0, sinkChanges = 0;
    double nextChange = 0;
    Window busy = measure(children, options.seconds, [&](double elapsed) {
        if (elapsed < nextChange) return;
        nextChange += sinkEvery;
        ++sinkChanges;
        if (sinks == 0) {
            run({"/usr/bin/pw-cli", "create-node", "adapter",
                 "{ factory.name=support.null-audio-sink node.name=bench-sink node.description=\"Bench "
                 "Sink\" "
                 "media.class=Audio/Sink object.linger=true audio.position=[FL FR] }"},
                environment, work / "pw-cli.log");
            sinks = 1;
        } else {
            run({"/usr/bin/pw-cli", "destroy", "bench-sink"}, environment, work / "pw-cli.log");
            sinks = 0;
        }
    });

    std::vector<long> peak;
    for (auto& child : children) peak.push_back(statusKB(child.pid, "VmHWM"));
    const long agentResident = statusKB(agent.pid, "VmRSS"), agentAnon = statusKB(agent.pid, "RssAnon");
    auto agentMappings = residentByMapping(agent.pid);

    // Sleep and wake through the logind stand-in; then PipeWire frozen under the running agent.
    login->say("sleep");
    login->say("wake");
    bool slept = waitUntil([&] { return countKeyword(logLines(logPath), "WAKE") > 0; }, 10);
    if (!slept) fail("SLEEP and WAKE did not reach the log");
    pipewire->signalServer(SIGSTOP);
    std::this_thread::sleep_for(3s);
    bool agentAlive = alive(agent);
    auto stopAsked = std::chrono::steady_clock::now();
    ::kill(agent.pid, SIGTERM);
    bool stopped = waitUntil([&] { return !alive(agent); }, 10);
    double stopSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopAsked).count();
    pipewire->signalServer(SIGCONT);
    if (!agentAlive || !stopped) fail("the agent did not stop at once with PipeWire frozen");
    for (auto& child : children) stop(child);
    login.reset();
    stop(systemBusDaemon);
    pipewire.reset();
    crowd.reset();

    auto lines = logLines(logPath);
    if (lines.empty() || keyword(lines.back()) != "STOP") fail("the agent's log does not end with STOP");
    if (!WIFEXITED(agent.status) || WEXITSTATUS(agent.status) != 0)
        fail("the agent did not exit with status 0");
    std::string startLine = lines.empty() ? "-" : lines.front();

    std::printf(
        "\nstagewarden-recorder on real services: PipeWire + WirePlumber, a session bus, a system bus "
        "with a logind stand-in, /proc with %zu more sleeping processes, this machine's USB and udev\n",
        crowded);
    std::printf("  first line: %s\n", startLine.c_str());
    std::printf(
        "  windows: idle %.1f s, activity %.1f s (a null sink added or removed every %.0f s, %d changes)\n\n",
        idle.seconds, busy.seconds, sinkEvery, sinkChanges);
    std::printf("  %-28s %14s %16s %14s\n", "", "idle % core", "activity % core", "peak RSS (MB)");
    double idleRefs = 0, busyRefs = 0;
    long peakRefs = 0;
    for (std::size_t i = 0; i < children.size(); ++i) {
        bool missing = i == 2 && !haveUdevadm;
        std::printf("  %-28s %13.3f%% %15.3f%% %14.1f%s\n", children[i].label.c_str(),
                    100 * idle.cpu[i] / idle.seconds, 100 * busy.cpu[i] / busy.seconds, megabytes(peak[i]),
                    missing ? "  (udevadm missing)" : "");
        if (i > 0) {
            idleRefs += idle.cpu[i];
            busyRefs += busy.cpu[i];
            peakRefs += std::max(0L, peak[i]);
        }
    }
    std::printf("  %-28s %13.3f%% %15.3f%% %14.1f\n", "the four watchers together",
                100 * idleRefs / idle.seconds, 100 * busyRefs / busy.seconds, megabytes(peakRefs));
    auto ratio = [](double ours, double theirs) {
        char text[32] = "n/a (reference 0)";
        if (theirs > 0) std::snprintf(text, sizeof text, "%.2f", ours / theirs);
        return std::string(text);
    };
    double idleShare = 100 * idle.cpu[0] / idle.seconds;
    double peakMB = megabytes(peak[0]);
    double busyRatio = busyRefs > 0 ? busy.cpu[0] / busyRefs : 0;
    std::printf("\n  ratio agent / the four watchers: idle CPU %s, activity CPU %s, peak RSS %s\n",
                ratio(idle.cpu[0], idleRefs).c_str(), ratio(busy.cpu[0], busyRefs).c_str(),
                ratio(static_cast<double>(peak[0]), static_cast<double>(peakRefs)).c_str());
    // What the changes themselves cost the agent, above what it spends anyway (its polls of /proc).
    std::printf(
        "  the agent's CPU for the changes alone (activity minus idle): %.3f %% of one core, %s x the "
        "watchers' sum\n",
        100 * (busy.cpu[0] / busy.seconds - idle.cpu[0] / idle.seconds),
        ratio(busy.cpu[0] / busy.seconds - idle.cpu[0] / idle.seconds, busyRefs / busy.seconds).c_str());
    std::printf("  idle CPU with the crowd: %.3f %% of one core (goal < %.1f %%) %s\n", idleShare,
                idleGoalPercent, idleShare < idleGoalPercent ? "OK" : "MISSED");
    std::printf("  CPU under activity: %s x the watchers' sum (goal <= %.1f) %s\n",
                ratio(busy.cpu[0], busyRefs).c_str(), activityGoalRatio,
                busyRefs > 0 && busyRatio <= activityGoalRatio ? "OK" : "MISSED");
    std::printf("  peak RSS: %.1f MB (goal < %.0f MB) %s; at the end %.1f MB, %.1f MB of it anonymous\n",
                peakMB, rssGoalMB, peakMB < rssGoalMB ? "OK" : "MISSED", megabytes(agentResident),
                megabytes(agentAnon));
    std::printf(
        "  sleep and wake through the logind stand-in: %s; SIGTERM with PipeWire frozen: %s after %.2f s\n",
        slept ? "logged" : "MISSING", stopped ? "stopped" : "HUNG", stopSeconds);
    std::printf("  log: %zu lines, %d AUDIO_DEVICE_ADD, %d AUDIO_DEVICE_REMOVE, last line %s\n", lines.size(),
                countKeyword(lines, "AUDIO_DEVICE_ADD"), countKeyword(lines, "AUDIO_DEVICE_REMOVE"),
                lines.empty() ? "-" : keyword(lines.back()).c_str());
    std::printf("\n  where the agent's resident memory is (largest first):\n");
    for (std::size_t i = 0; i < agentMappings.size() && i < 16; ++i)
        std::printf("  %-40s RSS %6.2f MB  PSS %6.2f MB\n", agentMappings[i].name.c_str(),
                    megabytes(agentMappings[i].rss), megabytes(agentMappings[i].pss));
    std::string errors = fileText(work / "agent.err");
    if (!errors.empty()) std::printf("\nthe agent's standard error:\n%s", errors.c_str());
    fs::remove_all(work);
    if (failures) return 2;
    bool met =
        idleShare < idleGoalPercent && peakMB < rssGoalMB && busyRefs > 0 && busyRatio <= activityGoalRatio;
    return met ? 0 : 1;
}

}  // namespace roomtrace::bench
