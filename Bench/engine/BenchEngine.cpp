// The application engine's refresh over a month-old store: the first tick after start, the steady tick
// the timer repeats while the logs grow, and a replay of a past moment, with the tick's peak memory.
// References measured in the same run: the sqlite3 shell reading the same day of rows (the floor of a
// full read) and `roomtrace-cli card --at` for the same past moment.
//
// A studio computer lists a few hundred processes (most of them kernel threads) where a build machine
// may list a hundred, and the tick lists them all: the steady tick is measured again with 300 extra
// sleeping processes, and the process read alone against `ps` reading the same table in the same run.
//
//   bench-engine [events] [work folder]      (default 2,000,000 events, a fresh folder under /tmp)
//
// BENCH_ENGINE_PROFILE=<ticks> runs only the first tick and that many steady ticks (for perf record).

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Engine.hpp"
#include "EventStore.hpp"
#include "Platform/linux/LinuxProcessTable.hpp"
#include "Platform/linux/LinuxUsbRegistry.hpp"
#include "Support/FakeProcesses.hpp"
#include "SystemProbe.hpp"
#include "support/Crowd.hpp"
#include "support/RunChild.hpp"

using namespace roomtrace;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// CPU seconds of this process: on a busy machine the wall time also counts waiting for a core.
double cpuNow() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Timing {
    std::vector<double> wall, cpu;
    template <typename Job>
    void measure(Job job) {
        auto start = Clock::now();
        double c = cpuNow();
        job();
        cpu.push_back(cpuNow() - c);
        wall.push_back(since(start));
    }
};

// The agent's kinds in the proportions a busy studio's log shows: ControlCore chatter, the inventories
// written at each start and the recent-process lines make most of it; the rest is what the panel reads.
struct KindShare {
    const char* kind;
    int perThousand;
    std::vector<std::string> fields;
};
const std::vector<KindShare> kMix = {
    {"CC", 500, {"[21:07:05] Sending sysex to Panorama CS12 port 1, 14 bytes, reply pending"}},
    {"PROC_RECENT", 100, {"node", "/usr/local/bin/node /Users/me/dev/plugin/e2e/run.mjs --watch"}},
    {"MIDI_PRESENT", 90, {"src", "Panorama CS12 Port 1", "Panorama CS12", "Nektar", "0x1a2b"}},
    {"PRESENT", 70, {"KeyLab 61 MkII", "0x14110000", "USB 1", "1c75:028a", "0x100000003"}},
    {"AUDIO_PRESENT", 50, {"Scarlett 18i20 USB", "AppleUSBAudioEngine:Focusrite:Scarlett", "48000"}},
    {"LOAD", 22, {"cpu 23.5%", "load 2.10", "mem 41%"}},
    {"CS12_PRESS", 30, {"Play", "0x5e", "127"}},
    {"CS12_TRANSPORT", 20, {"Play", "ok", "clock followed in 12 ms"}},
    {"AUDIO_OVERLOAD", 20, {"2", "Scarlett"}},
    {"DEVICE_OVERLOAD", 10, {"Scarlett 18i20 USB", "1"}},
    {"MIDI_ADD", 12, {"dst", "Logic Pro Virtual In", "virtual (app port)", "Logic Pro", "0x3c"}},
    {"MIDI_REMOVE", 12, {"dst", "Logic Pro Virtual In", "virtual (app port)", "Logic Pro", "0x3c"}},
    {"MIDI_WHO", 10, {"2 ports", "Logic Pro", "you or the system"}},
    {"JOIN", 10, {"H90 Pedal", "0x14120000", "USB 1", "2ab3:0090", "0x100000007"}},
    {"LEAVE", 10, {"H90 Pedal", "0x14120000", "USB 1", "2ab3:0090", "0x100000007"}},
    {"PROC_START", 10, {"Xcode build", "xcodebuild -scheme Plugin", "you or the system"}},
    {"PROC_END", 10, {"Xcode build", "xcodebuild -scheme Plugin", "41 s"}},
    {"CC_GAP", 4, {"62"}},
    {"MIDI_ECHO", 4, {"Launchkey 49 MK3", "B0 07 64", "3"}},
    {"SAMPLE_RATE", 3, {"Scarlett 18i20 USB", "44100", "48000"}},
    {"SLEEP", 1, {}},
    {"WAKE", 1, {}},
    {"START", 1, {"pid 412", "power-events on", "midi on, 24 objects", "controlcore watch on"}},
};

std::vector<std::string> kindTable() {
    std::vector<std::string> table;
    for (std::size_t i = 0; i < kMix.size(); ++i)
        table.insert(table.end(), kMix[i].perThousand, std::to_string(i));
    return table;
}

// `count` events spread evenly over the 30 days before `end`, in time order.
void fillStore(EventStore& store, long count, double end) {
    const double span = 30 * 86'400.0;
    std::mt19937 rng(11);
    auto table = kindTable();
    std::uniform_int_distribution<std::size_t> pick(0, table.size() - 1);
    long made = 0;
    Event event;
    event.source = Source::hubTrail;
    store.insert([&]() -> const Event* {
        if (made == count) return nullptr;
        const KindShare& share = kMix[std::stoul(table[pick(rng)])];
        event.time = Event::ms(end - span + span * static_cast<double>(made) / static_cast<double>(count));
        event.kind = share.kind;
        event.fields = share.fields;
        ++made;
        return &event;
    });
}

std::string agentLines(double start, int lines, std::mt19937& rng) {
    static const auto table = kindTable();
    std::uniform_int_distribution<std::size_t> pick(0, table.size() - 1);
    LogTime time;
    std::string text;
    for (int i = 0; i < lines; ++i) {
        const KindShare& share = kMix[std::stoul(table[pick(rng)])];
        text += time.format(start + i * 0.03) + "\t" + share.kind;
        for (const auto& field : share.fields) text += "\t" + field;
        text += "\n";
    }
    return text;
}

void append(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << text;
}

// A studio's USB tree: two hubs and a dozen devices.
class BenchUsb final : public UsbRegistry {
  public:
    std::vector<UsbDeviceEntry> devices() const override {
        std::vector<UsbDeviceEntry> list;
        for (int i = 0; i < 14; ++i) {
            UsbDeviceEntry e;
            e.id = 0x100000000ull + i;
            e.registryName = e.productName = i < 2 ? "USB3.0 Hub" : "Device " + std::to_string(i);
            e.vendorName = "Maker";
            e.vendorId = 0x1000 + i;
            e.productId = 0x2000 + i;
            e.locationId = i < 2 ? 0x14100000u + (i << 16) : 0x14110000u + ((i % 2) << 16) + ((i / 2) << 12);
            e.bcdUsb = i < 2 ? 0x0300 : 0x0200;
            e.bcdDevice = 0x0100;
            e.speed = i < 2 ? 3 : 2;
            e.deviceClass = i < 2 ? 9 : 0;
            e.interfaces = {UsbInterface{i < 2 ? 9 : 1, 3}};
            list.push_back(e);
        }
        return list;
    }
};

long vmKiB(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
    return 0;
}
// Resets the peak resident size to the current one.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

double runSeconds(const std::vector<std::string>& args) { return bench::runChild(args).seconds; }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double worst(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

void row(const char* what, const Timing& t, double goal, const char* goalText) {
    const double wall = median(t.wall), cpu = median(t.cpu);
    std::printf("%-36s wall %8.2f ms  cpu %8.2f ms   goal %-7s cpu/goal %5.2f  %s\n", what, wall * 1000,
                cpu * 1000, goalText, cpu / goal, cpu <= goal ? "ok" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
    const long events = argc > 1 ? std::stol(argv[1]) : 2'000'000;
    const fs::path work = argc > 2 ? fs::path(argv[2])
                                   : fs::temp_directory_path() / ("bench-engine-" + std::to_string(getpid()));
    fs::create_directories(work / "Roomtrace");
    const fs::path storePath = work / "Roomtrace/events.sqlite";
    const fs::path watch = work / "hubtrail.log", cc = work / "ControlCore.log";
    LogTime time;
    const double now = std::floor(
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
    std::mt19937 rng(3);

    auto t0 = Clock::now();
    if (!fs::exists(storePath)) {  // a kept work folder is used again as it is
        EventStore store(storePath.string());
        fillStore(store, events, now - 60);
        // The importer's place: at the end of the log as it stood.
        append(watch, agentLines(now - 120, 50, rng));
        Ingest(std::make_shared<EventStore>(storePath.string()), watch.string(), cc.string()).tick(now - 60);
    }
    std::printf("store: %ld events over 30 days, %.0f MB, made in %.1f s\n", events,
                static_cast<double>(fs::file_size(storePath)) / 1e6, since(t0));

    EngineConfig setup;
    setup.store = storePath.string();
    setup.watchLog = watch.string();
    setup.controlCoreLog = cc.string();
    setup.usbSpecs = (work / "usb-specs.json").string();
    setup.loggerBinary = "/Applications/Stagewarden.app/Contents/MacOS/stagewarden-recorder";
    setup.usb = std::make_shared<BenchUsb>();
    setup.processes = std::make_shared<LinuxProcessTable>();

    // First tick: a fresh engine, 50 new lines, a full read of the day and a USB look.
    append(watch, agentLines(now - 1, 45, rng));
    append(cc, "[" + time.format(now).substr(11, 8) + "] Registered Logic\n");
    const long baseKiB = vmKiB("VmRSS:");
    resetPeak();
    auto t1 = Clock::now();
    Engine engine(setup);
    const double opened = since(t1);
    Snapshot first;
    Timing firstTick;
    firstTick.measure([&] { first = engine.tick(now, false); });
    const long firstPeak = vmKiB("VmHWM:") - baseKiB;
    if (!first.refreshed) std::printf("first tick error: %s\n", first.refreshed.error().message().c_str());

    // Steady ticks: every 2 s the logs gain 50 lines; every fifth tick looks at USB. Then the same with
    // an empty process table, which leaves the engine's own share.
    Timing steady, steadyUsb, steadyNoProcs, procRead;
    resetPeak();
    const long steadyBase = vmKiB("VmRSS:");
    auto tickAt = [&](Engine& e, double t, Timing& plain, Timing& withUsb, int i) {
        append(watch, agentLines(t - 1.9, 45, rng));
        for (int j = 0; j < 5; ++j) append(cc, "[" + time.format(t).substr(11, 8) + "] Attached client\n");
        (i % 5 == 0 ? withUsb : plain).measure([&] { e.tick(t, false); });
    };
    for (int i = 1; i <= 100; ++i) tickAt(engine, now + 2.0 * i, steady, steadyUsb, i);
    if (const char* n = std::getenv("BENCH_ENGINE_PROFILE")) {
        for (int i = 101; i <= 100 + std::atoi(n); ++i) tickAt(engine, now + 2.0 * i, steady, steadyUsb, i);
        row("steady tick", steady, 0.005, "5 ms");
        return 0;
    }
    const long steadyPeak = vmKiB("VmHWM:") - steadyBase;
    {
        EngineConfig quiet = setup;
        quiet.processes = std::make_shared<test::FakeProcesses>();  // an empty table
        Engine e(quiet);
        e.tick(now + 202, false);
        Timing ignored;
        for (int i = 1; i <= 100; ++i)
            tickAt(e, now + 202 + 2.0 * i, i % 5 == 0 ? ignored : steadyNoProcs, ignored, 1);
        LinuxProcessTable table;
        for (int i = 0; i < 20; ++i) procRead.measure([&] { SystemProbe::processes(table); });
    }

    // An engine that reads USB from a sysfs tree (the test fixture's studio) rather than from the fake
    // registry above: the device names on every tick, the whole tree at each USB look.
    Timing sysfsTicks, sysfsUsb;
    std::size_t sysfsDevices = 0;
    {
        EngineConfig real = setup;
        auto registry = std::make_shared<LinuxUsbRegistry>(ROOMTRACE_SYSFS);
        sysfsDevices = registry->devices().size();
        real.usb = registry;
        Engine e(real);
        e.tick(now + 600, false);
        for (int i = 1; i <= 50; ++i) tickAt(e, now + 600 + 2.0 * i, sysfsTicks, sysfsUsb, i);
    }

    // The same engine with 300 more processes to list: one tick that imports what the logs gained
    // meanwhile, then steady ticks; then the process read alone, as the engine's table does it (knowing
    // the processes from the tick before) and as a fresh table does it, against ps over the same table.
    Timing crowded, crowdedUsb, crowdRead, crowdReadCold;
    std::vector<double> ps;
    std::size_t crowdSize = 0, listedInCrowd = 0, pidsInCrowd = 0;
    {
        bench::Crowd crowd(300);
        crowdSize = crowd.size();
        LinuxProcessTable table;
        crowd.waitUntilStarted(table);
        pidsInCrowd = table.pids().size();
        engine.tick(now + 702, false);
        for (int i = 1; i <= 90; ++i) tickAt(engine, now + 702 + 2.0 * i, crowded, crowdedUsb, i);
        for (int i = 0; i < 20; ++i) {
            crowdRead.measure([&] { listedInCrowd = SystemProbe::processes(*setup.processes).size(); });
            crowdReadCold.measure([&] { SystemProbe::processes(LinuxProcessTable()); });
            ps.push_back(runSeconds({"ps", "-e", "-o", "pid=,lstart=,comm="}));
        }
    }

    // Replay of a moment ten days back.
    const double past = now - 10 * 86'400 + 3600.5;
    Timing replays;
    Snapshot replayed;
    for (int i = 0; i < 5; ++i) replays.measure([&] { replayed = engine.tick(past, true); });

    // References: the sqlite3 shell reading the same day of rows, and the tool's card of the same moment.
    const std::string daySql =
        "SELECT t, source, kind, fields, seq FROM events WHERE t >= " + std::to_string(now - 86'400) +
        " AND t <= " + std::to_string(now) +
        " AND kind NOT IN ('LOAD','PRESENT','MIDI_PRESENT','AUDIO_PRESENT','PROC_RECENT','CC')"
        " ORDER BY t, id;";
    // A replay reads every row of the day: the agent's routine kinds rebuild its live facts.
    const std::string pastSql =
        "SELECT t, source, kind, fields, seq FROM events WHERE t >= " + std::to_string(past - 86'400) +
        " AND t <= " + std::to_string(past) + " ORDER BY t, id;";
    std::vector<double> shell, shellAll, card;
    for (int i = 0; i < 3; ++i) {
        shell.push_back(runSeconds({"sqlite3", storePath.string(), daySql}));
        shellAll.push_back(runSeconds({"sqlite3", storePath.string(), pastSql}));
        card.push_back(runSeconds({std::string(ROOMTRACE_BUNDLE_BIN) + "/roomtrace-cli", "card", "--at",
                                   time.format(past).substr(0, 19), "--store", storePath.string()}));
    }

    std::printf("day in the cache: %zu events, %zu timeline lines, %zu cards; replay: %zu events\n",
                first.events.size(), first.timeline.size(), first.status.cards.size(),
                replayed.events.size());
    std::printf("engine creation (store, importer, memory): %.2f ms\n", opened * 1000);
    row("first tick", firstTick, 1.0, "1 s");
    row("steady tick", steady, 0.005, "5 ms");
    row("steady tick with USB look", steadyUsb, 0.005, "5 ms");
    row("steady tick, no processes to list", steadyNoProcs, 0.005, "5 ms");
    row("replay of a past moment", replays, 0.2, "200 ms");
    std::printf("steady tick, worst wall time: %.2f ms (goal 10 ms) %s, worst cpu time %.2f ms\n",
                worst(steady.wall) * 1000, worst(steady.wall) <= 0.010 ? "ok" : "MISSED",
                worst(steady.cpu) * 1000);
    std::printf("with USB read from a sysfs tree of %zu devices:\n", sysfsDevices);
    row("  steady tick", sysfsTicks, 0.005, "5 ms");
    row("  steady tick with USB look", sysfsUsb, 0.005, "5 ms");
    std::printf("process table read alone (%zu processes): wall %.2f ms  cpu %.2f ms\n",
                SystemProbe::processes(LinuxProcessTable()).size(), median(procRead.wall) * 1000,
                median(procRead.cpu) * 1000);
    std::printf("with %zu extra sleeping processes (%zu pids, %zu with an executable):\n", crowdSize,
                pidsInCrowd, listedInCrowd);
    row("  steady tick", crowded, 0.005, "5 ms");
    row("  steady tick with USB look", crowdedUsb, 0.005, "5 ms");
    std::printf("  steady tick, worst wall time: %.2f ms (goal 10 ms) %s, worst cpu time %.2f ms\n",
                worst(crowded.wall) * 1000, worst(crowded.wall) <= 0.010 ? "ok" : "MISSED",
                worst(crowded.cpu) * 1000);
    std::printf("  process read, table of the tick before: wall %6.2f ms   / ps = %.3f\n",
                median(crowdRead.wall) * 1000, median(crowdRead.wall) / median(ps));
    std::printf("  process read, fresh table:              wall %6.2f ms   / ps = %.3f\n",
                median(crowdReadCold.wall) * 1000, median(crowdReadCold.wall) / median(ps));
    std::printf("  ps -e -o pid=,lstart=,comm=:            wall %6.2f ms\n", median(ps) * 1000);
    std::printf("sqlite3 shell, the day's shown rows:  wall %8.2f ms   first tick / shell = %.2f\n",
                median(shell) * 1000, median(firstTick.wall) / median(shell));
    std::printf("sqlite3 shell, every row of the day:  wall %8.2f ms   replay / shell = %.2f\n",
                median(shellAll) * 1000, median(replays.wall) / median(shellAll));
    std::printf("roomtrace-cli card --at, same moment: wall %8.2f ms   replay / card = %.2f\n",
                median(card) * 1000, median(replays.wall) / median(card));
    std::printf("peak memory above the start: first tick %ld KiB, steady ticks %ld KiB\n", firstPeak,
                steadyPeak);
    if (argc <= 2) fs::remove_all(work);
    return 0;
}
