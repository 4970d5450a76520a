// The background agent under a busy simulated studio: 40 USB devices, 20 MIDI ports, a CS12 sending its
// link message, a ControlCore log and a process table of 300 processes, for 120 s (or the seconds given).
// Prints its CPU time (user + system) as a share of one core and its peak resident memory, next to those
// of `tail -F` following the same ControlCore log over the same time, the simplest real watcher.
// Goals: under 0.2 % of a core, under 15 MB.
//
//   bench-agent [seconds] [CS12 link messages per second, default 10]

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string hex(unsigned long long value) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "\"0x%llx\"", value);
    return buffer;
}

std::string studio(double now, double linkRate) {
    std::string out = "{\"usb\": [";
    for (int i = 0; i < 40; ++i) {
        unsigned bus = 1 + i / 15, port = 1 + i % 15;
        out += std::string(i ? ",\n" : "") + "{\"id\": " + hex((1ULL << 32) * bus + i + 1) +
               ", \"productName\": \"" +
               (i == 0 ? std::string("CalDigit TS4 Dock") : "Device " + std::to_string(i)) +
               "\", \"vendorId\": " + hex(0x1000 + i) + ", \"productId\": " + hex(0x2000 + i) +
               ", \"locationId\": " + hex((bus << 24) | (port << 20)) + ", \"speed\": 2}";
    }
    out += "],\n\"processes\": [";
    for (int i = 0; i < 300; ++i)
        out += std::string(i ? ",\n" : "") + "{\"pid\": " + std::to_string(1000 + i) +
               ", \"ppid\": 1, \"started\": " + std::to_string(now - 1000) + ", \"name\": \"proc" +
               std::to_string(i) + "\", \"path\": \"/usr/bin/proc" + std::to_string(i) +
               "\", \"arguments\": [\"/usr/bin/proc" + std::to_string(i) + "\", \"--serve\"], \"cpu\": 0.5}";
    out +=
        "],\n\"host\": {\"cpuTicks\": {\"user\": 1000, \"system\": 500, \"idle\": 8000, \"nice\": 0},"
        " \"memoryAvailablePercent\": 42, \"loadAverage\": 1.5},\n";
    // 20 ports: the CS12's two and nine more devices with a source and a destination each.
    out +=
        "\"midi\": {\"devices\": [{\"name\": \"Nektar Panorama CS12\", \"role\": \"cs12\", \"linkRate\": " +
        std::to_string(linkRate) +
        ","
        " \"entities\": [{\"name\": \"Panorama CS12\", \"sources\": [\"CS12 Out\"], \"destinations\": "
        "[\"CS12 In\"]}]}";
    for (int i = 0; i < 9; ++i)
        out += ",\n{\"name\": \"Synth " + std::to_string(i) + "\", \"entities\": [{\"name\": \"Synth " +
               std::to_string(i) + "\", \"sources\": [\"Synth " + std::to_string(i) +
               " Out\"], \"destinations\": [\"Synth " + std::to_string(i) + " In\"]}]}";
    out +=
        "]},\n\"audio\": {\"devices\": [{\"uid\": \"scarlett\", \"id\": 1, \"name\": \"Scarlett\", \"rate\": "
        "48000}],"
        " \"defaultOutput\": \"scarlett\"}}\n";
    return out;
}

struct Usage {
    double cpuSeconds = 0;
    long peakKb = 0;
};

Usage usageOf(pid_t pid) {
    Usage usage;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    auto close = text.rfind(')');
    std::istringstream fields(text.substr(close + 2));
    std::vector<std::string> f;
    for (std::string x; fields >> x;) f.push_back(x);
    if (f.size() > 12)
        usage.cpuSeconds = (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) usage.peakKb = std::stol(line.substr(6));
    return usage;
}

pid_t start(const std::vector<std::string>& args,
            const std::vector<std::pair<std::string, std::string>>& env) {
    pid_t pid = fork();
    if (pid == 0) {
        for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        freopen("/dev/null", "w", stdout);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = argc > 1 ? std::atof(argv[1]) : 120;
    double linkRate = argc > 2 ? std::atof(argv[2]) : 10;
    fs::path dir = fs::temp_directory_path() / ("bench-agent-" + std::to_string(getpid()));
    fs::create_directories(dir / "home");
    double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::ofstream(dir / "studio.json") << studio(now, linkRate);
    std::ofstream(dir / "ControlCore.log") << "[10:00:00] Log started\n[10:00:01] Registered Logic\n";

    std::string agent = std::string(ROOMTRACE_BUNDLE_BIN) + "/stagewarden-recorder";
    pid_t a = start({agent}, {{"HOME", (dir / "home").string()},
                              {"ROOMTRACE_SIM", (dir / "studio.json").string()},
                              {"HUBTRAIL_DIR", (dir / "logs").string()},
                              {"HUBTRAIL_CC", (dir / "ControlCore.log").string()}});
    pid_t t = start({"/usr/bin/tail", "-F", (dir / "ControlCore.log").string()}, {});
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    Usage agentUse = usageOf(a), tailUse = usageOf(t);
    kill(a, SIGTERM);
    kill(t, SIGTERM);
    waitpid(a, nullptr, 0);
    waitpid(t, nullptr, 0);
    std::ifstream logFile(dir / "logs/hubtrail.log");
    std::size_t lines = 0;
    for (std::string line; std::getline(logFile, line);) ++lines;
    fs::remove_all(dir);

    double agentShare = 100 * agentUse.cpuSeconds / seconds, tailShare = 100 * tailUse.cpuSeconds / seconds;
    std::printf("agent over %.0f s, CS12 link at %.0f/s: %zu log lines\n", seconds, linkRate, lines);
    std::printf("  CPU  %.3f %% of one core (goal < 0.2 %%, %.2f x the goal); tail -F %.3f %% (ratio %.1f)\n",
                agentShare, agentShare / 0.2, tailShare, tailShare > 0 ? agentShare / tailShare : 0.0);
    std::printf("  peak RSS  %.1f MB (goal < 15 MB, %.2f x the goal); tail -F %.1f MB (ratio %.1f)\n",
                agentUse.peakKb / 1024.0, agentUse.peakKb / 1024.0 / 15, tailUse.peakKb / 1024.0,
                tailUse.peakKb ? static_cast<double>(agentUse.peakKb) / tailUse.peakKb : 0.0);
    return 0;
}
