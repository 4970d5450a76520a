// Lists 2,000 processes of a generated process tree the way the process watch does every 5 seconds, and
// counts the files the listing opens: command lines must be read only for the executables worth it.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "Platform/linux/LinuxProcessTable.hpp"
#include "Rules/ProcScan.hpp"

namespace fs = std::filesystem;
using namespace roomtrace;

namespace {

constexpr int processCount = 2000;
constexpr double goalMs = 20.0;
constexpr double bootTime = 1765800000;

void write(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

struct Program {
    const char* path;
    const char* kernelName;
    bool worthArguments;
};

// Mostly daemons and helpers, with a few shells, scripts and build tools among them.
const Program programs[] = {
    {"/usr/lib/systemd/systemd", "systemd", false},
    {"/usr/libexec/gvfsd-metadata", "gvfsd-metadata", false},
    {"/usr/lib/firefox-esr/firefox-esr", "Web Content", false},
    {"/usr/bin/pipewire", "pipewire", false},
    {"/usr/lib/xorg/Xorg", "Xorg", false},
    {"/usr/sbin/cupsd", "cupsd", false},
    {"/usr/bin/dbus-daemon", "dbus-daemon", false},
    {"/usr/lib/code/code", "code", false},
    {"/usr/bin/bash", "bash", true},
    {"/usr/bin/python3.11", "python3", true},
    {"/usr/bin/node", "node", true},
    {"/usr/bin/dash", "sh", true},
};

fs::path makeTree() {
    fs::path root = fs::temp_directory_path() / ("bench-procscan-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root);
    write(root / "stat", "cpu  1 2 3 4 5 6 7 8 0 0\nbtime 1765800000\n");
    std::mt19937 random(42);
    for (int i = 0; i < processCount; ++i) {
        int pid = 100 + i;
        // One process in 40 is a shell, script or build tool.
        const Program& program = i % 40 == 0 ? programs[8 + (i / 40) % 4] : programs[random() % 8];
        fs::path folder = root / std::to_string(pid);
        fs::create_directory(folder);
        write(folder / "stat",
              std::to_string(pid) + " (" + program.kernelName + ") S " +
                  std::to_string(std::max(1, pid - 1 - static_cast<int>(random() % 50))) +
                  " 1 1 0 -1 4194304 100 0 0 0 " + std::to_string(random() % 5000) + " 12 0 0 20 0 1 0 " +
                  std::to_string(100000 + random() % 900000) +
                  " 12345678 900 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 1 0 0 0 0 0\n");
        fs::create_symlink(program.path, folder / "exe");
        write(folder / "cmdline", std::string(program.path) + '\0' + "--flag" + '\0' + "/tmp/file" + '\0');
    }
    return root;
}

// Counts the per-process reads a listing makes.
class CountingTable : public ProcessTable {
  public:
    explicit CountingTable(const ProcessTable& inner) : inner_(inner) {}
    mutable int infoReads = 0, pathReads = 0, argumentReads = 0;

    std::vector<std::int32_t> pids() const override { return inner_.pids(); }
    std::optional<ProcessInfo> info(std::int32_t pid) const override {
        ++infoReads;
        return inner_.info(pid);
    }
    std::optional<std::string> executablePath(std::int32_t pid) const override {
        ++pathReads;
        return inner_.executablePath(pid);
    }
    std::optional<std::vector<std::string>> arguments(std::int32_t pid) const override {
        ++argumentReads;
        return inner_.arguments(pid);
    }
    std::optional<double> cpuShare(std::int32_t pid) const override { return inner_.cpuShare(pid); }
    std::optional<CpuTicks> cpuTicks() const override { return inner_.cpuTicks(); }
    std::optional<int> memoryAvailablePercent() const override { return inner_.memoryAvailablePercent(); }
    std::optional<double> loadAverage() const override { return inner_.loadAverage(); }

  private:
    const ProcessTable& inner_;
};

}  // namespace

int main() {
    fs::path root = makeTree();
    LinuxProcessTable table(root, 100);
    const double now = bootTime + 20000;

    CountingTable counting(table);
    auto procs = ProcScan::list(counting, false, now);
    int worth = 0;
    for (int i = 0; i < processCount; i += 40) ++worth;

    std::vector<double> runs;
    for (int run = 0; run < 25; ++run) {
        auto start = std::chrono::steady_clock::now();
        auto listed = ProcScan::list(table, false, now);
        runs.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        if (listed.size() != procs.size()) std::printf("listing changed size\n");
    }
    std::sort(runs.begin(), runs.end());
    fs::remove_all(root);

    double median = runs[runs.size() / 2];
    std::printf("ProcScan::list(full: false), %d processes, %zu listed\n", processCount, procs.size());
    std::printf("  time: median %.2f ms, best %.2f ms, worst %.2f ms (goal: under %.0f ms) %s\n", median,
                runs.front(), runs.back(), goalMs, median < goalMs ? "OK" : "MISSED");
    std::printf("  reads: %d records, %d paths, %d command lines (goal: %d, one per shell/script/tool) %s\n",
                counting.infoReads, counting.pathReads, counting.argumentReads, worth,
                counting.argumentReads == worth ? "OK" : "MISSED");
    return median < goalMs && counting.argumentReads == worth ? 0 : 1;
}
