// bench-overload-flood: the agent while a client overruns PipeWire's graph about a thousand times a
// second, against the same agent while nothing overruns. It starts a private session bus, PipeWire and
// WirePlumber in a temporary folder with one null sink, then runs, for SECONDS each (default 60):
//   reference: one agent on the quiet server;
//   flood:     two agents side by side while a client whose every 1 ms cycle takes it 2 ms plays to the
//              sink.
// It prints each agent's CPU time and peak resident memory, the ratio flood / reference, and the
// AUDIO_OVERLOAD totals of the two flooded agents, which must be equal: both watch the same reports.
// Usage: bench-overload-flood [SECONDS]
#include <pipewire/pipewire.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Support/PrivatePipeWire.hpp"
#include "Support/SlowClient.hpp"
#include "Support/Wait.hpp"
#include "support/RunChild.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using roomtrace::bench::startBeside;
using roomtrace::bench::stopBeside;

namespace {

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Checks `done` every 20 ms for up to 10 s.
bool waitFor(const std::function<bool()>& done) {
    return roomtrace::test::waitUntil(done, 10s, [] { std::this_thread::sleep_for(20ms); });
}

// CPU seconds (user + system) of a running process.
double cpuSeconds(pid_t pid) {
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(stat.substr(close + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
    long utime = 0, stime = 0;
    fields >> utime >> stime;
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

long peakKb(pid_t pid) {
    std::istringstream status(readFile("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

long overloadTotal(const fs::path& log) {
    long total = 0;
    std::istringstream lines(readFile(log));
    std::string line;
    while (std::getline(lines, line)) {
        auto at = line.find("\tAUDIO_OVERLOAD\t");
        if (at != std::string::npos) total += std::strtol(line.c_str() + at + 16, nullptr, 10);
    }
    return total;
}

struct Agent {
    pid_t pid = -1;
    fs::path log;
};

Agent startAgent(const fs::path& dir, const std::string& name) {
    fs::path logDir = dir / name;
    ::setenv("HUBTRAIL_DIR", logDir.c_str(), 1);
    Agent agent{
        startBeside({std::string(ROOMTRACE_BUNDLE_BIN) + "/stagewarden-recorder"}, dir / (name + ".err")),
        logDir / "hubtrail.log"};
    waitFor([&] { return readFile(agent.log).find("\tSTART\t") != std::string::npos; });
    return agent;
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 60;
    pw_init(nullptr, nullptr);
    char pattern[] = "/tmp/bench-overload-flood-XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    fs::path dir = pattern;
    std::optional<roomtrace::test::PrivatePipeWire> services(
        std::in_place, dir,
        roomtrace::test::PrivatePipeWire::Env{
            {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (dir / "no-system-bus").string()},
            {"HUBTRAIL_CC", (dir / "no-controlcore.log").string()}});
    if (!services->failure().empty()) std::cerr << "bench-overload-flood: " << services->failure() << "\n";
    // The agents and pw-cli below run in the services' environment.
    for (const auto& [key, value] : services->env()) ::setenv(key.c_str(), value.c_str(), 1);
    ::setenv("HUBTRAIL_NO_MIDI", "", 1);
    ::unsetenv("ROOMTRACE_SIM");
    const std::string socket = services->socket();
    std::string sink =
        "pw-cli create-node adapter '{ factory.name=support.null-audio-sink node.name=bench-sink "
        "node.description=\"Bench Out\" media.class=Audio/Sink object.linger=true audio.position=[FL FR] }' "
        ">/dev/null";
    if (std::system(sink.c_str()) != 0) std::cerr << "bench-overload-flood: no sink made\n";
    std::this_thread::sleep_for(500ms);

    // Reference: one agent on the quiet server.
    Agent quiet = startAgent(dir, "quiet");
    double quietStart = cpuSeconds(quiet.pid);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    double quietCpu = cpuSeconds(quiet.pid) - quietStart;
    long quietPeak = peakKb(quiet.pid);
    stopBeside(quiet.pid);

    // Flood: two agents watching the same overruns.
    Agent a = startAgent(dir, "flood-a"), b = startAgent(dir, "flood-b");
    double aStart = cpuSeconds(a.pid), bStart = cpuSeconds(b.pid);
    {
        // A playback stream whose every cycle of 1 ms takes it 2 ms.
        roomtrace::test::SlowClient flood(socket, "bench-sink", 2ms, "48/48000");
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
    }
    double aCpu = cpuSeconds(a.pid) - aStart, bCpu = cpuSeconds(b.pid) - bStart;
    long aPeak = peakKb(a.pid), bPeak = peakKb(b.pid);
    // The profiler sends what it collected up to a second later, and the summary after that up to 10 s
    // later: two summaries of each agent are sure to have passed after 21 s.
    std::this_thread::sleep_for(21s);
    stopBeside(a.pid);
    stopBeside(b.pid);
    long aTotal = overloadTotal(a.log), bTotal = overloadTotal(b.log);

    std::printf("reference (quiet, %d s): agent cpu %.2f s, peak %ld kB\n", seconds, quietCpu, quietPeak);
    std::printf("flood (%d s): agent A cpu %.2f s, peak %ld kB; agent B cpu %.2f s, peak %ld kB\n", seconds,
                aCpu, aPeak, bCpu, bPeak);
    std::printf("ratio flood / reference: cpu %.2f, peak memory %.2f\n", quietCpu > 0 ? aCpu / quietCpu : 0.0,
                quietPeak > 0 ? static_cast<double>(aPeak) / static_cast<double>(quietPeak) : 0.0);
    std::printf("AUDIO_OVERLOAD totals: agent A %ld, agent B %ld (%.0f a second)%s\n", aTotal, bTotal,
                static_cast<double>(aTotal) / seconds, aTotal == bTotal ? "" : "  <- DIFFERENT");
    services.reset();
    fs::remove_all(dir);
    return aTotal == bTotal && aTotal > 0 ? 0 : 1;
}
