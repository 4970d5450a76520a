// `roomtrace-cli usb --all` from start to exit on a studio of 127 USB devices (the most one bus holds):
// hubs five deep on both halves of one xHCI controller, each with MIDI, audio and other gear behind it,
// laid out as the kernel lays out sysfs and bound over /sys in a mount namespace of the benchmark's own, so
// that the tool reads it through its real registry. Goal: under 10 ms, start to exit, and at most half of
// `lsusb -t` walking the same tree in the same run. Further references: /bin/true (the cost of starting
// any program), a C++ program that only loads the tool's shared libraries (the floor of any start of the
// tool) and the sqlite3 shell opening the same store.
//
//   bench-usb [runs] [keep]     (keep: leave the tree and the store in place and print where)

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/RunChild.hpp"

namespace fs = std::filesystem;

namespace {

void put(const fs::path& file, const std::string& content) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << content << "\n";
}

std::string hex(int value, int digits) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%0*x", digits, value);
    return buffer;
}

// A sysfs tree under `sys`: one xHCI controller whose USB 2 root hub (bus 1) and SuperSpeed root hub
// (bus 2) each carry a chain of hubs five deep, every hub with gear on its other ports, 127 devices in all.
class Tree {
  public:
    explicit Tree(fs::path sys) : sys_(std::move(sys)) {}

    int build() {
        for (int bus = 1; bus <= 2; ++bus) {
            rootHub(bus);
            std::string parent = std::to_string(bus) + "-";
            fs::path folder = controller_ / ("usb" + std::to_string(bus));
            for (int tier = 0; tier < 5 && count_ < 127; ++tier) {
                std::string hub = parent + (tier ? "." : "") + "1";
                folder /= hub;
                device(folder, bus, hub, "USB Hub " + std::to_string(count_ + 1), true, 9, 0);
                for (int port = 2; port <= 15 && count_ < 127; ++port) {
                    std::string name = hub + "." + std::to_string(port);
                    device(folder.parent_path() / hub / name, bus, name,
                           "Device " + std::to_string(count_ + 1), false, port % 3 ? 1 : 3, port % 3 ? 3 : 1);
                }
                parent = hub;
            }
        }
        return count_;
    }

  private:
    void link(const std::string& name, const fs::path& target) {
        fs::create_directories(sys_ / "bus/usb/devices");
        fs::create_directory_symlink("../../.." / target, sys_ / "bus/usb/devices" / name);
    }

    void files(const fs::path& folder, const std::vector<std::pair<const char*, std::string>>& list) {
        for (auto& [file, content] : list) put(sys_ / folder / file, content);
    }

    void rootHub(int bus) {
        const bool superSpeed = bus == 2;
        fs::path hub = controller_ / ("usb" + std::to_string(bus));
        files(hub, {{"busnum", std::to_string(bus)},
                    {"devnum", "1"},
                    {"devpath", "0"},
                    {"speed", superSpeed ? "5000" : "480"},
                    {"version", superSpeed ? " 3.00" : " 2.00"},
                    {"maxchild", "15"},
                    {"bDeviceClass", "09"},
                    {"bDeviceSubClass", "00"},
                    {"bDeviceProtocol", superSpeed ? "03" : "01"},
                    {"bNumInterfaces", " 1"},
                    {"bConfigurationValue", "1"},
                    {"bMaxPower", "0mA"},
                    {"bMaxPacketSize0", "64"},
                    {"bNumConfigurations", "1"},
                    {"bmAttributes", "e0"},
                    {"configuration", ""},
                    {"rx_lanes", "1"},
                    {"tx_lanes", "1"},
                    {"idVendor", "1d6b"},
                    {"idProduct", superSpeed ? "0003" : "0002"},
                    {"bcdDevice", "0601"},
                    {"manufacturer", "Linux 6.1.0 xhci-hcd"},
                    {"product", "xHCI Host Controller"},
                    {"serial", "0000:00:14.0"}});
        fs::path interface = hub / (std::to_string(bus) + "-0:1.0");
        interfaceFiles(interface, 9, 0);
        for (int port = 1; port <= 15; ++port) {
            fs::path portFolder = interface / ("usb" + std::to_string(bus) + "-port" + std::to_string(port));
            put(sys_ / portFolder / "connect_type", "hotplug");
            if (superSpeed)
                fs::create_directory_symlink("../../../usb1/1-0:1.0/usb1-port" + std::to_string(port),
                                             sys_ / portFolder / "peer");
        }
        link("usb" + std::to_string(bus), hub);
        link(std::to_string(bus) + "-0:1.0", interface);
    }

    void interfaceFiles(const fs::path& folder, int cls, int sub) {
        files(folder, {{"bInterfaceClass", hex(cls, 2)},
                       {"bInterfaceSubClass", hex(sub, 2)},
                       {"bInterfaceProtocol", "00"},
                       {"bInterfaceNumber", "00"},
                       {"bAlternateSetting", " 0"},
                       {"bNumEndpoints", "01"}});
    }

    void device(const fs::path& folder, int bus, const std::string& name, const std::string& product,
                bool hub, int cls, int sub) {
        ++count_;
        const bool superSpeed = bus == 2;
        files(folder, {{"busnum", std::to_string(bus)},
                       {"devnum", std::to_string(count_ + 1)},
                       {"devpath", name.substr(name.find('-') + 1)},
                       {"speed", superSpeed ? "5000" : "480"},
                       {"version", superSpeed ? " 3.20" : " 2.00"},
                       {"maxchild", hub ? "15" : "0"},
                       {"bDeviceClass", hub ? "09" : "00"},
                       {"bDeviceSubClass", "00"},
                       {"bDeviceProtocol", "00"},
                       {"bNumInterfaces", " 1"},
                       {"bConfigurationValue", "1"},
                       {"bMaxPower", "100mA"},
                       {"bMaxPacketSize0", "64"},
                       {"bNumConfigurations", "1"},
                       {"bmAttributes", "80"},
                       {"configuration", ""},
                       {"rx_lanes", "1"},
                       {"tx_lanes", "1"},
                       {"idVendor", hex(0x1000 + count_, 4)},
                       {"idProduct", hex(0x2000 + count_, 4)},
                       {"bcdDevice", "0101"},
                       {"manufacturer", "Maker"},
                       {"product", product},
                       {"serial", "SN" + std::to_string(count_)}});
        std::string interface = name + ":1.0";
        interfaceFiles(folder / interface, hub ? 9 : cls, hub ? 0 : sub);
        // What the kernel gives whole in one file: the device descriptor, then the configuration with its
        // one interface and endpoint.
        std::string raw;
        auto bytes = [&](std::initializer_list<int> values) {
            for (int value : values) raw += static_cast<char>(value);
        };
        auto word = [&](int value) { bytes({value & 0xff, value >> 8}); };
        bytes({18, 1});
        word(superSpeed ? 0x0320 : 0x0200);
        bytes({hub ? 9 : 0, 0, 0, 64});
        word(0x1000 + count_);
        word(0x2000 + count_);
        bytes({1, 1, 1, 2, 3, 1});
        bytes({9, 2, 25, 0, 1, 1, 0, 0x80, 50});
        bytes({9, 4, 0, 0, 1, hub ? 9 : cls, hub ? 0 : sub, 0, 0});
        bytes({7, 5, 0x81, 3, 8, 0, 12});
        std::ofstream(sys_ / folder / "descriptors", std::ios::binary) << raw;
        link(name, folder);
        link(interface, folder / interface);
    }

    fs::path sys_;
    fs::path controller_ = "devices/pci0000:00/0000:00:14.0";
    int count_ = 0;
};

// Puts `sys` in the place of /sys for this process and every program it starts: a mount namespace of its
// own (with a user namespace first when this process may not make one alone).
bool bindOverSys(const fs::path& sys) {
    if (::unshare(CLONE_NEWNS) != 0) {
        const uid_t uid = ::getuid();
        const gid_t gid = ::getgid();
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
        std::ofstream("/proc/self/setgroups") << "deny";
        std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
        std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    return ::mount(sys.c_str(), "/sys", nullptr, MS_BIND | MS_REC, nullptr) == 0;
}

// The lines a command prints.
int lineCount(const std::string& command, const std::string& needle = "") {
    int lines = 0;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char line[4096];
        while (fgets(line, sizeof line, pipe))
            if (needle.empty() || std::strstr(line, needle.c_str())) ++lines;
        pclose(pipe);
    }
    return lines;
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
    const int devices = Tree(work / "sys").build();
    if (!bindOverSys(work / "sys")) {
        std::fprintf(stderr, "cannot put the tree in the place of /sys (no mount namespace): %s\n",
                     std::strerror(errno));
        fs::remove_all(work);
        return 2;
    }
    unsetenv("ROOMTRACE_SIM");
    const std::string cli = std::string(ROOMTRACE_BUNDLE_BIN) + "/roomtrace-cli";
    const std::string store = (work / "events.sqlite").string();
    setenv("HOME", work.c_str(), 1);  // no specs table of the user's own
    roomtrace::bench::runChild(
        {cli, "usb", "--all", "--store", store});  // creates the store, as a user's first run would
    // The tool, lsusb -t over the same tree, and three floors: starting a program that does nothing,
    // starting one that loads the tool's libraries, and the sqlite3 shell opening the same store for one
    // small read. The runs interleave so that a burst of load on the machine falls on all of them alike.
    std::vector<Series> series = {
        {"roomtrace-cli usb --all", {cli, "usb", "--all", "--store", store}, {}, {}},
        {"lsusb -t", {"lsusb", "-t"}, {}, {}},
        {"/bin/true", {"/bin/true"}, {}, {}},
        {"C++ with the same libraries", {BENCH_USB_FLOOR}, {}, {}},
        {"sqlite3 shell, one read", {"sqlite3", store, "select count(*) from events"}, {}, {}},
    };
    for (int i = 0; i < runs; ++i)
        for (auto& one : series) {
            roomtrace::bench::ChildRun run = roomtrace::bench::runChild(one.command);
            if (run.status != 0) {
                std::fprintf(stderr, "%s failed (is it installed?)\n", one.name.c_str());
                fs::remove_all(work);
                return 1;
            }
            one.wall.push_back(run.seconds * 1000);
            one.cpu.push_back(run.cpuSeconds * 1000);
        }
    // How many devices each listed, to show that both read the whole tree.
    std::printf("tree: %d devices; rows listed by the tool: %d, devices listed by lsusb -t: %d\n", devices,
                lineCount("\"" + cli + "\" usb --all --store \"" + store + "\"", " rated "),
                lineCount("lsusb -t", "Dev ") - 2);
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
                wall - series[3].median(series[3].wall),
                tool.median(tool.cpu) - series[3].median(series[3].cpu));
    const double ratio = wall / series[1].median(series[1].wall);
    std::printf(
        "roomtrace-cli usb --all on %d devices: median %.2f ms (goal < 10 ms) %s; / lsusb -t %.2f "
        "(goal <= 0.5) %s\n",
        devices, wall, wall < 10 ? "OK" : "MISSED", ratio, ratio <= 0.5 ? "OK" : "MISSED");
    if (argc > 2 && std::string(argv[2]) == "keep")
        std::printf("tree and store kept in %s\n", work.c_str());
    else
        fs::remove_all(work);
    return 0;
}
