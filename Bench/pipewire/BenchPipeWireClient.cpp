// bench-pipewire-client: the memory a PipeWire client connection adds to a process. It starts a private
// session bus and PipeWire server in a temporary folder, then, each in a fresh process, measures the
// resident memory a connection adds once the server's first full answer has come:
//   reference: the context PipeWire's default client configuration makes (client.conf: client nodes,
//              devices, adapter, metadata, session manager) plus the profiler module, connected, with its
//              registry listened to;
//   minimal:   the audio watch (LinuxAudioSystem: devices, defaults, profiler) with its minimal context.
// Prints each run and the ratio minimal / reference of the medians. Usage: bench-pipewire-client [RUNS]
#include <fcntl.h>
#include <pipewire/extensions/profiler.h>
#include <pipewire/impl.h>
#include <pipewire/pipewire.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Platform/linux/LinuxAudioSystem.hpp"
#include "Support/PrivatePipeWire.hpp"

namespace fs = std::filesystem;

namespace {

// kB of a line of /proc/self/status.
long statusKb(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + std::strlen(key), nullptr, 10);
    return -1;
}

// The reference client: the default client configuration, the profiler, the registry, one round trip.
void referenceClient(const std::string& socket) {
    pw_init(nullptr, nullptr);
    pw_thread_loop* loop = pw_thread_loop_new("reference", nullptr);
    pw_context* context = pw_context_new(pw_thread_loop_get_loop(loop), nullptr, 0);
    pw_context_load_module(context, PW_EXTENSION_MODULE_PROFILER, nullptr, nullptr);
    pw_thread_loop_start(loop);
    pw_thread_loop_lock(loop);
    pw_core* core =
        pw_context_connect(context, pw_properties_new(PW_KEY_REMOTE_NAME, socket.c_str(), nullptr), 0);
    if (core) {
        pw_registry* registry = pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
        static spa_hook registryListener, coreListener;
        static pw_registry_events registryEvents{};
        registryEvents.version = PW_VERSION_REGISTRY_EVENTS;
        pw_registry_add_listener(registry, &registryListener, &registryEvents, nullptr);
        static int pending;
        static bool done = false;
        static pw_core_events coreEvents{};
        coreEvents.version = PW_VERSION_CORE_EVENTS;
        coreEvents.done = [](void* data, std::uint32_t id, int seq) {
            if (id == PW_ID_CORE && seq == pending) {
                done = true;
                pw_thread_loop_signal(static_cast<pw_thread_loop*>(data), false);
            }
        };
        pw_core_add_listener(core, &coreListener, &coreEvents, loop);
        pending = pw_core_sync(core, PW_ID_CORE, 0);
        while (!done) pw_thread_loop_wait(loop);
    }
    pw_thread_loop_unlock(loop);
}

// One measurement in a fresh process: kB of resident memory the client added, and the peak.
std::pair<long, long> measure(bool minimal, const std::string& socket) {
    int fds[2];
    if (::pipe(fds) != 0) return {-1, -1};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        long before = statusKb("VmRSS:");
        std::unique_ptr<roomtrace::LinuxAudioSystem> audio;
        if (minimal)
            audio = std::make_unique<roomtrace::LinuxAudioSystem>(nullptr, socket);
        else
            referenceClient(socket);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        long result[2] = {statusKb("VmRSS:") - before, statusKb("VmHWM:")};
        if (::write(fds[1], result, sizeof result) != sizeof result) ::_exit(1);
        ::_exit(0);
    }
    ::close(fds[1]);
    long result[2] = {-1, -1};
    if (::read(fds[0], result, sizeof result) != sizeof result) result[0] = result[1] = -1;
    ::close(fds[0]);
    ::waitpid(pid, nullptr, 0);
    return {result[0], result[1]};
}

long median(std::vector<long> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    char pattern[] = "/tmp/bench-pipewire-XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    fs::path dir = pattern;
    // A session bus and the server alone: no session manager adds its objects to what a client reads.
    std::optional<roomtrace::test::PrivatePipeWire> services(std::in_place, dir,
                                                             roomtrace::test::PrivatePipeWire::Env{}, false);
    if (!services->failure().empty()) {
        std::cerr << "bench-pipewire-client: the private PipeWire server did not start\n";
        services.reset();
        fs::remove_all(dir);
        return 1;
    }
    for (const auto& [key, value] : services->env()) ::setenv(key.c_str(), value.c_str(), 1);
    const std::string socket = services->socket();

    std::vector<long> reference, minimal, referencePeak, minimalPeak;
    for (int i = 0; i < runs; ++i) {
        auto [r, rp] = measure(false, socket);
        auto [m, mp] = measure(true, socket);
        std::printf("run %d: reference +%ld kB (peak %ld kB), minimal +%ld kB (peak %ld kB)\n", i + 1, r, rp,
                    m, mp);
        reference.push_back(r);
        referencePeak.push_back(rp);
        minimal.push_back(m);
        minimalPeak.push_back(mp);
    }
    long r = median(reference), m = median(minimal);
    std::printf("median added resident memory: reference %ld kB, minimal %ld kB, ratio %.2f\n", r, m,
                r > 0 ? static_cast<double>(m) / static_cast<double>(r) : 0.0);
    std::printf("median peak resident memory of the process: reference %ld kB, minimal %ld kB, ratio %.2f\n",
                median(referencePeak), median(minimalPeak),
                median(referencePeak) > 0
                    ? static_cast<double>(median(minimalPeak)) / static_cast<double>(median(referencePeak))
                    : 0.0);
    services.reset();
    fs::remove_all(dir);
    return 0;
}
