// `roomtrace-cli usb --all` from start to exit on a studio of 127 USB devices (the most one bus holds):
// hubs four deep, each with MIDI, audio and other gear behind it. Goal: under 50 ms.
//
//   bench-usb [runs]

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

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

double runOnce(const std::string& cli, const std::string& store) {
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        freopen("/dev/null", "w", stdout);
        execl(cli.c_str(), cli.c_str(), "usb", "--all", "--store", store.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}
}  // namespace

int main(int argc, char** argv) {
    int runs = argc > 1 ? std::atoi(argv[1]) : 30;
    fs::path work = fs::temp_directory_path() / ("bench-usb-" + std::to_string(getpid()));
    fs::create_directories(work);
    std::ofstream(work / "studio.json") << studio();
    setenv("ROOMTRACE_SIM", (work / "studio.json").c_str(), 1);
    const std::string cli = std::string(ROOMTRACE_BUNDLE_BIN) + "/roomtrace-cli";
    const std::string store = (work / "events.sqlite").string();
    runOnce(cli, store);  // creates the store, as a user's first run would
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        double ms = runOnce(cli, store);
        if (ms < 0) {
            std::fprintf(stderr, "roomtrace-cli usb failed\n");
            return 1;
        }
        times.push_back(ms);
    }
    std::sort(times.begin(), times.end());
    // How many device rows the listing had, to show that the whole studio was read.
    std::string count = "\"" + cli + "\" usb --all --store \"" + store + "\" | grep -c ' rated '";
    if (FILE* pipe = popen(count.c_str(), "r")) {
        char line[32] = {0};
        if (fgets(line, sizeof line, pipe)) std::printf("device rows listed: %s", line);
        pclose(pipe);
    }
    std::printf(
        "roomtrace-cli usb --all on 127 devices, %d runs: median %.1f ms, best %.1f ms, worst %.1f ms "
        "(goal < 50 ms)\n",
        runs, times[times.size() / 2], times.front(), times.back());
    fs::remove_all(work);
    return 0;
}
