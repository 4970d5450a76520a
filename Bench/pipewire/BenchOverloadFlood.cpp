// bench-overload-flood: the agent while a client overruns PipeWire's graph about a thousand times a
// second, against the same agent while nothing overruns. It starts a private session bus, PipeWire and
// WirePlumber in a temporary folder with one null sink, then runs, for SECONDS each (default 60):
//   reference: one agent on the quiet server;
//   flood:     two agents side by side while a client whose every 1 ms cycle takes it 2 ms plays to the
//              sink.
// It prints each agent's CPU time and peak resident memory, the ratio flood / reference, and the
// AUDIO_OVERLOAD totals of the two flooded agents, which must be equal: both watch the same reports.
// Usage: bench-overload-flood [SECONDS]
#include <fcntl.h>
#include <pipewire/pipewire.h>
#include <signal.h>
#include <spa/param/audio/format-utils.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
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

// A playback stream whose every cycle of 1 ms takes it 2 ms.
class Flood {
  public:
    explicit Flood(const std::string& socket) {
        loop_ = pw_thread_loop_new("flood", nullptr);
        context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
        pw_thread_loop_start(loop_);
        pw_thread_loop_lock(loop_);
        core_ =
            pw_context_connect(context_, pw_properties_new(PW_KEY_REMOTE_NAME, socket.c_str(), nullptr), 0);
        if (core_) {
            stream_ = pw_stream_new(core_, "flood",
                                    pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY,
                                                      "Playback", PW_KEY_TARGET_OBJECT, "bench-sink",
                                                      PW_KEY_NODE_LATENCY, "48/48000", nullptr));
            static const pw_stream_events events = [] {
                pw_stream_events e{};
                e.version = PW_VERSION_STREAM_EVENTS;
                e.process = [](void* data) {
                    auto* stream = static_cast<pw_stream*>(data);
                    pw_buffer* buffer = pw_stream_dequeue_buffer(stream);
                    std::this_thread::sleep_for(2ms);
                    if (buffer) pw_stream_queue_buffer(stream, buffer);
                };
                return e;
            }();
            pw_stream_add_listener(stream_, &listener_, &events, stream_);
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
    ~Flood() {
        pw_thread_loop_stop(loop_);
        if (stream_) pw_stream_destroy(stream_);
        if (core_) pw_core_disconnect(core_);
        pw_context_destroy(context_);
        pw_thread_loop_destroy(loop_);
    }

  private:
    pw_thread_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    pw_stream* stream_ = nullptr;
    spa_hook listener_{};
};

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
    fs::path runtime = dir / "run";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    for (auto [key, value] : {std::pair{"XDG_RUNTIME_DIR", runtime.string()},
                              {"PIPEWIRE_RUNTIME_DIR", runtime.string()},
                              {"HOME", dir.string()},
                              {"XDG_CONFIG_HOME", (dir / "config").string()},
                              {"XDG_STATE_HOME", (dir / "state").string()},
                              {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (runtime / "bus").string()},
                              {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (dir / "no-system-bus").string()},
                              {"HUBTRAIL_CC", (dir / "no-controlcore.log").string()}})
        ::setenv(key, value.c_str(), 1);
    ::setenv("HUBTRAIL_NO_MIDI", "", 1);
    ::unsetenv("ROOMTRACE_SIM");
    pid_t dbus = startBeside({"dbus-daemon", "--session", "--nofork", "--nopidfile",
                              "--address=unix:path=" + (runtime / "bus").string()},
                             dir / "dbus.log");
    waitFor([&] { return fs::exists(runtime / "bus"); });
    pid_t server = startBeside({"pipewire"}, dir / "pipewire.log");
    std::string socket = (runtime / "pipewire-0").string();
    waitFor([&] { return fs::exists(socket); });
    pid_t session = startBeside({"wireplumber"}, dir / "wireplumber.log");
    std::this_thread::sleep_for(1500ms);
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
        Flood flood(socket);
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
    stopBeside(session);
    stopBeside(server);
    stopBeside(dbus);
    fs::remove_all(dir);
    return aTotal == bTotal && aTotal > 0 ? 0 : 1;
}
