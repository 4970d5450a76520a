// The background agent `stagewarden-recorder` left running in a simulated studio: 40 USB devices, 20 MIDI
// devices, a CS12 sending its link message, Logic Pro open, a few hundred processes. Measures, after
// start-up, the agent's CPU time (user + system, from /proc/<pid>/stat) as a share of one core and its
// peak resident memory (VmHWM), next to three references started at the same moment and measured over
// the same window: the simulated studio alone (bench-agent-studio: the same studio in a Qt Core event
// loop with one MIDI port listening, since under simulation the studio runs inside the agent's process),
// an idle Qt Core event loop (the floor of any program built like the agent), `tail -F` following the same
// ControlCore log (the simplest real watcher) and `sleep`. Goals: under
// 0.2 % of one core and under 15 MB. Shows where the agent's resident memory is, by mapping, so that a
// missed memory goal points at its cost. Then stops the agent with SIGTERM and checks that its log ends
// with STOP and that it exited with status 0. Exit status: 0 goals met, 1 a goal missed, 2 a failure.
//
// Then the same agent on this machine's real services (RealServices.cpp): private PipeWire + WirePlumber,
// buses and a logind stand-in, the real /proc with a crowd, beside pw-mon, udevadm monitor, dbus-monitor
// and tail -F; goals there: under 15 MB, idle under 0.1 % of a core, under activity at most 1.5 times
// the four watchers together.
//
//   bench-agent [--simulated | --real] [seconds] [link rate]   (or --link-rate <messages per second>)
//
// Seconds default to 120 (each measured window, after start-up); a LOAD line, and with it the link rate
// the agent measured, comes only once a minute. The link rate defaults to 10 messages a second.

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Measure.hpp"
#include "RealServices.hpp"
#include "Support/Wait.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace roomtrace::bench;

namespace {

constexpr double cpuGoalPercent = 0.2;
constexpr double rssGoalMB = 15;
constexpr int usbDevices = 40;
constexpr int midiDevices = 20;
constexpr int otherProcesses = 300;

volatile sig_atomic_t interrupted = 0;

// ---- the studio

std::string hex(unsigned long long value) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "\"0x%llx\"", value);
    return buffer;
}

std::string jsonText(const std::string& text) { return "\"" + text + "\""; }

// 40 USB devices on one bus: four hubs on the root ports, nine devices behind each, the CS12 and an
// audio interface among them.
std::string usbSection() {
    std::string out;
    int count = 0;
    auto add = [&](unsigned location, const std::string& name, unsigned vendor, unsigned product, bool hub,
                   int interfaceClass, int speed) {
        out += count ? ",\n    " : "\n    ";
        ++count;
        out += "{\"id\": " + hex((1ULL << 32) + 2 + count) + ", \"registryName\": " + jsonText(name) +
               ", \"productName\": " + jsonText(name) + ", \"vendorName\": \"Maker\", \"serial\": \"S" +
               std::to_string(count) + "\", \"vendorId\": " + hex(vendor) +
               ", \"productId\": " + hex(product) + ", \"locationId\": " + hex(location) +
               ", \"bcdUSB\": \"0x0200\", \"bcdDevice\": \"0x0101\", \"speed\": " + std::to_string(speed) +
               ", \"deviceClass\": " + std::to_string(hub ? 9 : 0) +
               ", \"interfaces\": [{\"class\": " + std::to_string(interfaceClass) + ", \"subclass\": 3}]}";
    };
    for (unsigned hub = 1; hub <= 4; ++hub) {
        unsigned hubLocation = (1u << 24) | (hub << 20);
        add(hubLocation, "USB2.0 Hub " + std::to_string(hub), 0x05e3, 0x0610, true, 9, 2);
        for (unsigned port = 1; port <= 9; ++port) {
            unsigned location = hubLocation | (port << 16);
            if (hub == 1 && port == 1)
                add(location, "Nektar Panorama CS12", 0x2467, 0x2031, false, 1, 1);
            else if (hub == 1 && port == 2)
                add(location, "Scarlett 18i20 USB", 0x1235, 0x8215, false, 1, 2);
            else
                add(location, "Studio Device " + std::to_string(count), 0x1000 + count, 0x2000 + count, false,
                    port % 3 ? 1 : 3, port % 4 ? 2 : 1);
        }
    }
    return out;
}

std::string process(int pid, int ppid, const std::string& name, const std::string& path,
                    const std::string& arguments, double cpu) {
    char cpuText[32];
    std::snprintf(cpuText, sizeof cpuText, "%.1f", cpu);
    return "{\"pid\": " + std::to_string(pid) + ", \"ppid\": " + std::to_string(ppid) +
           ", \"started\": 1765800000, \"name\": " + jsonText(name) + ", \"path\": " + jsonText(path) +
           ", \"arguments\": [" + arguments + "], \"cpu\": " + cpuText + "}";
}

// Logic Pro open, the audio daemon, ControlCore and a few hundred ordinary processes.
std::string processSection() {
    std::string out = "\n    " + process(1, 0, "launchd", "/sbin/launchd", "\"/sbin/launchd\"", 0.1);
    out += ",\n    " + process(610, 1, "coreaudiod", "/usr/sbin/coreaudiod", "\"/usr/sbin/coreaudiod\"", 3.5);
    out += ",\n    " + process(930, 1, "Logic Pro", "/Applications/Logic Pro.app/Contents/MacOS/Logic Pro",
                               "\"/Applications/Logic Pro.app/Contents/MacOS/Logic Pro\"", 12.5);
    out +=
        ",\n    " + process(931, 1, "ControlCore", "/Applications/ControlCore.app/Contents/MacOS/ControlCore",
                            "\"/Applications/ControlCore.app/Contents/MacOS/ControlCore\"", 0.4);
    for (int i = 0; i < otherProcesses; ++i) {
        int pid = 1000 + i;
        std::string name = "helper" + std::to_string(i % 37);
        std::string path = "/usr/libexec/" + name;
        out += ",\n    " + process(pid, i % 5 ? 1 : 1000, name, path,
                                   jsonText(path) + ", \"--instance\", \"" + std::to_string(i) + "\"", 0.0);
    }
    return out;
}

// 20 MIDI devices with one source and one destination each, the CS12 with its link message, and Logic's
// virtual output (stopped).
std::string midiSection(double linkRate) {
    char rate[32];
    std::snprintf(rate, sizeof rate, "%g", linkRate);
    std::string out =
        "\n    {\"name\": \"Nektar Panorama CS12\", \"driver\": \"snd-usb-audio\", \"role\": \"cs12\", "
        "\"linkRate\": " +
        std::string(rate) +
        ", \"entities\": [{\"name\": \"Panorama CS12\", \"sources\": [\"Panorama CS12 Port 1\"], "
        "\"destinations\": [\"Panorama CS12 In\"]}]}";
    for (int i = 1; i <= midiDevices; ++i) {
        std::string name = "MIDI Device " + std::to_string(i);
        out += ",\n    {\"name\": " + jsonText(name) +
               ", \"driver\": \"snd-usb-audio\", \"entities\": [{\"name\": " + jsonText(name) +
               ", \"sources\": [" + jsonText(name + " Out") + "], \"destinations\": [" +
               jsonText(name + " In") + "]}]}";
    }
    return out;
}

std::string studio(double linkRate) {
    return "{\n  \"usb\": [" + usbSection() + "\n  ],\n  \"processes\": [" + processSection() +
           "\n  ],\n"
           "  \"host\": {\"cpuTicks\": {\"user\": 1000, \"system\": 500, \"idle\": 8000, \"nice\": 0},\n"
           "           \"memoryAvailablePercent\": 42, \"loadAverage\": 1.5},\n"
           "  \"midi\": {\n   \"devices\": [" +
           midiSection(linkRate) +
           "\n   ],\n   \"ports\": [{\"name\": \"Logic Pro Virtual Out\", \"kind\": \"source\", \"daw\": "
           "true}]\n  },\n"
           "  \"audio\": {\"devices\": [\n"
           "    {\"uid\": \"scarlett\", \"id\": 71, \"name\": \"Scarlett 18i20\", \"rate\": 48000, "
           "\"clockSourceId\": 1, \"clockSource\": \"Internal\"},\n"
           "    {\"uid\": \"builtin\", \"id\": 72, \"name\": \"Built-in Output\", \"rate\": 44100, "
           "\"clockSourceId\": 1, \"clockSource\": \"Internal\"},\n"
           "    {\"uid\": \"mic\", \"id\": 73, \"name\": \"Built-in Microphone\", \"rate\": 44100}],\n"
           "   \"defaultOutput\": \"scarlett\", \"defaultInput\": \"scarlett\"},\n"
           "  \"notifications\": {\"file\": \"notifications.jsonl\"},\n"
           "  \"overloadStream\": {\"program\": \"/bin/sleep\", \"arguments\": [\"infinity\"]}\n"
           "}\n";
}

int idleQt(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    return app.exec();
}

void usage() {
    std::fprintf(stderr,
                 "usage: bench-agent [--simulated | --real] [seconds] [link rate]  (or --link-rate <messages "
                 "per second>)\n");
}

int benchSimulated(double seconds, double linkRate) {
    fs::path work = fs::temp_directory_path() / ("bench-agent-" + std::to_string(::getpid()));
    fs::create_directories(work / "home");
    fs::create_directories(work / "log");
    std::ofstream(work / "studio.json") << studio(linkRate);
    std::ofstream(work / "ControlCore.log") << "2026-12-16 09:00:00.000 ControlCore started\n"
                                               "2026-12-16 09:00:01.000 Panorama CS12 connected\n";
    const fs::path logPath = work / "log" / "hubtrail.log";
    const std::string agentPath = std::string(ROOMTRACE_BUNDLE_BIN) + "/stagewarden-recorder";
    const std::vector<std::string> environment = {
        "HOME=" + (work / "home").string(), "HUBTRAIL_DIR=" + (work / "log").string(),
        "HUBTRAIL_CC=" + (work / "ControlCore.log").string(),
        "ROOMTRACE_SIM=" + (work / "studio.json").string(), "TZ=UTC"};

    std::string self = fs::read_symlink("/proc/self/exe").string();
    std::vector<Child> children = {{"stagewarden-recorder"},
                                   {"the studio alone"},
                                   {"idle Qt Core event loop"},
                                   {"tail -F ControlCore.log"},
                                   {"sleep"}};
    Child& agent = children[0];
    agent.pid = start({agentPath}, environment, work / "agent.err");
    children[1].pid =
        start({(fs::path(self).parent_path() / "bench-agent-studio").string()}, environment, "");
    children[2].pid = start({self, "--idle-qt"}, environment, "");
    children[3].pid = start({"/usr/bin/tail", "-F", (work / "ControlCore.log").string()}, environment, "");
    children[4].pid = start({"/bin/sleep", "infinity"}, environment, "");

    int failures = 0;
    auto fail = [&](const std::string& why) {
        std::printf("FAILED: %s\n", why.c_str());
        ++failures;
    };

    // Start-up ends with the PRESENT lines of the attached USB devices; one more second lets it settle.
    auto startedUp = [&] { return countKeyword(logLines(logPath), "PRESENT") >= usbDevices; };
    roomtrace::test::waitUntil([&] { return interrupted || !alive(agent) || startedUp(); }, 30s,
                               [] { std::this_thread::sleep_for(100ms); });
    const bool started = !interrupted && !agent.reaped && startedUp();
    if (!started) fail("the agent did not write its start-up lines within 30 s");
    std::this_thread::sleep_for(1s);

    std::vector<double> before;
    for (auto& child : children) before.push_back(cpuSeconds(child.pid).value_or(0));
    auto windowStart = std::chrono::steady_clock::now();
    while (started && !interrupted &&
           std::chrono::steady_clock::now() - windowStart < std::chrono::duration<double>(seconds)) {
        if (!alive(agent)) {
            fail("the agent ended during the run");
            break;
        }
        std::this_thread::sleep_for(200ms);
    }
    double window = std::chrono::duration<double>(std::chrono::steady_clock::now() - windowStart).count();
    std::vector<double> used;
    std::vector<long> peak, resident, proportional;
    for (std::size_t i = 0; i < children.size(); ++i) {
        used.push_back(cpuSeconds(children[i].pid).value_or(before[i]) - before[i]);
        peak.push_back(statusKB(children[i].pid, "VmHWM"));
        resident.push_back(statusKB(children[i].pid, "VmRSS"));
        proportional.push_back(proportionalKB(children[i].pid));
    }
    auto agentMappings = residentByMapping(agent.pid);
    for (auto& child : children) stop(child);

    auto lines = logLines(logPath);
    if (lines.empty() || keyword(lines.back()) != "STOP") fail("the agent's log does not end with STOP");
    if (!WIFEXITED(agent.status) || WEXITSTATUS(agent.status) != 0)
        fail("the agent did not exit with status 0");
    std::string loadLink = "none (LOAD comes once a minute)";
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
        if (keyword(*it) == "LOAD") {
            loadLink = it->substr(it->rfind('\t') + 1);
            break;
        }

    std::printf(
        "stagewarden-recorder in a simulated studio: %d USB devices, %d MIDI devices and the CS12 (link "
        "message %g/s), Logic Pro open, %d processes\n",
        usbDevices, midiDevices, linkRate, otherProcesses + 4);
    std::printf("measured window after start-up: %.1f s; CPU = user + system; RSS peak = VmHWM\n\n", window);
    std::printf("  %-26s %12s %12s %14s %10s %10s %16s\n", "", "CPU window", "% of a core", "peak RSS (MB)",
                "RSS (MB)", "PSS (MB)", "CPU whole life");
    for (std::size_t i = 0; i < children.size(); ++i)
        std::printf("  %-26s %10.3f s %11.3f%% %14.1f %10.1f %10.1f %14.4f s\n", children[i].label.c_str(),
                    used[i], 100 * used[i] / window, megabytes(peak[i]), megabytes(resident[i]),
                    megabytes(proportional[i]), lifetimeCpu(children[i]));
    double share = 100 * used[0] / window;
    double peakMB = megabytes(peak[0]);
    auto ratio = [](double ours, double theirs) {
        char text[32] = "n/a (reference 0)";
        if (theirs > 0) std::snprintf(text, sizeof text, "%.2f", ours / theirs);
        return std::string(text);
    };
    for (std::size_t i = 1; i + 1 < children.size(); ++i)
        std::printf("\n  ratio agent / %s: CPU in the window %s, CPU whole life %s, peak RSS %s",
                    children[i].label.c_str(), ratio(used[0], used[i]).c_str(),
                    ratio(lifetimeCpu(agent), lifetimeCpu(children[i])).c_str(),
                    ratio(static_cast<double>(peak[0]), static_cast<double>(peak[i])).c_str());
    std::printf("\n  the agent's own share above the studio alone: %.3f %% of one core, %.1f MB peak RSS\n",
                100 * (used[0] - used[1]) / window, megabytes(peak[0] - peak[1]));
    // Under simulation each link message wakes the studio's MIDI thread once; on a real system the MIDI
    // system's reading thread does the same, so this is the machine's price of one wake-up.
    std::printf("  the studio alone per link message: %.0f us of CPU\n", 1e6 * used[1] / (linkRate * window));
    std::printf("  CPU share: %.3f %% of one core (goal < %.1f %%) %s\n", share, cpuGoalPercent,
                share < cpuGoalPercent ? "OK" : "MISSED");
    std::printf("  peak RSS: %.1f MB (goal < %.0f MB) %s\n", peakMB, rssGoalMB,
                peakMB < rssGoalMB ? "OK" : "MISSED");
    std::printf(
        "  log: %zu lines, %d PRESENT, %d MIDI_PRESENT, %d LOAD (last link field: %s), last line %s\n",
        lines.size(), countKeyword(lines, "PRESENT"), countKeyword(lines, "MIDI_PRESENT"),
        countKeyword(lines, "LOAD"), loadLink.c_str(), lines.empty() ? "-" : keyword(lines.back()).c_str());

    std::printf("\n  where the agent's resident memory is at the end (largest first):\n");
    for (std::size_t i = 0; i < agentMappings.size() && i < 12; ++i)
        std::printf("  %-34s RSS %6.2f MB  PSS %6.2f MB\n", agentMappings[i].name.c_str(),
                    megabytes(agentMappings[i].rss), megabytes(agentMappings[i].pss));

    std::ifstream errors(work / "agent.err");
    std::string errorText((std::istreambuf_iterator<char>(errors)), std::istreambuf_iterator<char>());
    if (!errorText.empty()) std::printf("\nthe agent's standard error:\n%s", errorText.c_str());
    fs::remove_all(work);
    if (interrupted) return 130;
    if (failures) return 2;
    return share < cpuGoalPercent && peakMB < rssGoalMB ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--idle-qt") == 0) return idleQt(argc, argv);

    double seconds = 120;
    double linkRate = 10;
    bool simulated = true, real = true;
    int positional = 0;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--simulated" || arg == "--real") {
            simulated = arg == "--simulated";
            real = !simulated;
            continue;
        }
        char* end = nullptr;
        bool rate = arg == "--link-rate" && i + 1 < argc;
        if (rate) ++i;
        double value = std::strtod(argv[i], &end);
        if (*end || value <= 0) return usage(), 2;
        if (rate || positional == 1)
            linkRate = value;
        else if (positional == 0)
            seconds = value;
        else
            return usage(), 2;
        if (!rate) ++positional;
    }

    struct sigaction onInterrupt {};
    onInterrupt.sa_handler = [](int) { interrupted = 1; };
    ::sigaction(SIGINT, &onInterrupt, nullptr);

    int status = 0;
    if (simulated) status = benchSimulated(seconds, linkRate);
    if (real && !interrupted) {
        roomtrace::bench::RealServicesOptions options;
        options.seconds = seconds;
        options.agentProgram = std::string(ROOMTRACE_BUNDLE_BIN) + "/stagewarden-recorder";
        options.login1Program = ROOMTRACE_LOGIN1_STANDIN;
        status = std::max(status, roomtrace::bench::benchRealServices(options));
    }
    return interrupted ? 130 : status;
}
