// `roomtrace-cli usb --all` from start to exit on a studio of 127 USB devices (the most one bus holds):
// hubs four deep, each with MIDI, audio and other gear behind it. Goal: under 10 ms, start to exit.
// References in the same run: /bin/true (the cost of starting any program), a C++ program that only loads
// the tool's shared libraries (the floor of any start of the tool) and the sqlite3 shell opening the same
// store.
//
//   bench-usb [runs]

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/RunChild.hpp"

namespace fs = std::filesystem;

namespace {
std::string hex(unsigned long long value) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "\"0x%llx\"", value);
    return buffer;
}

// 127 devices: on each of two buses a chain of hubs, every hub with gear on its other ports.
std::string studio() {
    std::string out = "{\"usb\": [";
    int count = 0;
    auto add = [&](unsigned bus, unsigned location, const std::string& name, bool hub, int cls, int speed) {
        if (count) out += ",\n";
        ++count;
        out += "{\"id\": " + hex((1ULL << 32) * bus + count) + ", \"registryName\": \"" + name +
               "\", \"productName\": \"" + name +
               "\", \"vendorName\": \"Maker\", \"vendorId\": " + hex(0x1000 + count) +
               ", \"productId\": " + hex(0x2000 + count) + ", \"locationId\": " + hex(location) +
               ", \"bcdUSB\": \"0x0200\", \"bcdDevice\": \"0x0101\", \"speed\": " + std::to_string(speed) +
               ", \"deviceClass\": " + std::to_string(hub ? 9 : 0) +
               ", \"interfaces\": [{\"class\": " + std::to_string(cls) + ", \"subclass\": 3}]}";
    };
    for (unsigned bus = 1; bus <= 2 && count < 127; ++bus) {
        unsigned base = bus << 24;
        for (unsigned tier = 0; tier < 5 && count < 127; ++tier) {
            unsigned shift = 20 - 4 * tier;
            unsigned hubLocation = base | (1u << shift);
            add(bus, hubLocation, "USB2.0 Hub " + std::to_string(count), true, 9, 2);
            for (unsigned port = 2; port <= 15 && count < 127; ++port)
                add(bus, base | (port << shift), "Device " + std::to_string(count), false, port % 3 ? 1 : 3,
                    port % 4 ? 2 : 1);
            base = hubLocation;
        }
    }
    return out + "]}\n";
}

struct Series {
    std::string name;
    std::vector<std::string> command;
    std::vector<double> wall, cpu;
    double median(std::vector<double>& values) const {
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    }
};
}  // namespace

int main(int argc, char** argv) {
    int runs = argc > 1 ? std::atoi(argv[1]) : 30;
    fs::path work = fs::temp_directory_path() / ("bench-usb-" + std::to_string(getpid()));
    fs::create_directories(work);
    std::ofstream(work / "studio.json") << studio();
    setenv("ROOMTRACE_SIM", (work / "studio.json").c_str(), 1);
    const std::string cli = std::string(ROOMTRACE_BUNDLE_BIN) + "/roomtrace-cli";
    const std::string store = (work / "events.sqlite").string();
    roomtrace::bench::runChild(
        {cli, "usb", "--all", "--store", store});  // creates the store, as a user's first run would
    // The tool and, in the same run, three floors: starting a program that does nothing, starting one
    // that loads the tool's libraries, and the sqlite3 shell opening the same store for one small read. The
    // runs interleave so that a burst of load on the machine falls on all of them alike.
    std::vector<Series> series = {
        {"roomtrace-cli usb --all", {cli, "usb", "--all", "--store", store}, {}, {}},
        {"/bin/true", {"/bin/true"}, {}, {}},
        {"C++ with the same libraries", {BENCH_USB_FLOOR}, {}, {}},
        {"sqlite3 shell, one read", {"sqlite3", store, "select count(*) from events"}, {}, {}},
    };
    for (int i = 0; i < runs; ++i)
        for (auto& one : series) {
            roomtrace::bench::ChildRun run = roomtrace::bench::runChild(one.command);
            if (run.status != 0) {
                std::fprintf(stderr, "%s failed\n", one.name.c_str());
                return 1;
            }
            one.wall.push_back(run.seconds * 1000);
            one.cpu.push_back(run.cpuSeconds * 1000);
        }
    // How many device rows the listing had, to show that the whole studio was read.
    std::string count = "\"" + cli + "\" usb --all --store \"" + store + "\" | grep -c ' rated '";
    if (FILE* pipe = popen(count.c_str(), "r")) {
        char line[32] = {0};
        if (fgets(line, sizeof line, pipe)) std::printf("device rows listed: %s", line);
        pclose(pipe);
    }
    std::printf("%d runs of each, medians (wall = fork to exit, cpu = user + system of the child):\n", runs);
    for (auto& one : series) {
        double best = *std::min_element(one.wall.begin(), one.wall.end());
        std::printf("  %-28s wall %6.2f ms (best %6.2f)  cpu %6.2f ms\n", one.name.c_str(),
                    one.median(one.wall), best, one.median(one.cpu));
    }
    Series& tool = series[0];
    double wall = tool.median(tool.wall);
    for (std::size_t i = 1; i < series.size(); ++i)
        std::printf("  ratio tool / %s: wall %.2f, cpu %.2f\n", series[i].name.c_str(),
                    wall / series[i].median(series[i].wall),
                    tool.median(tool.cpu) / std::max(series[i].median(series[i].cpu), 0.001));
    std::printf("  the tool's own share above the floor of its libraries: wall %.2f ms, cpu %.2f ms\n",
                wall - series[2].median(series[2].wall),
                tool.median(tool.cpu) - series[2].median(series[2].cpu));
    std::printf("roomtrace-cli usb --all on 127 devices: median %.2f ms (goal < 10 ms) %s\n", wall,
                wall < 10 ? "OK" : "MISSED");
    fs::remove_all(work);
    return 0;
}
