// Lists the real process table, with extra live sleeping processes that the benchmark starts and ends (700
// unless told), the way the process watch does every 5 seconds; times `ps -e -o pid,ppid,etimes,pcpu,args`
// over the same processes in the same run and prints the ratio. Goal: the listing takes less time than
// ps. It also counts the command lines the listing reads: only the executables worth it may cost one.
//
// Then the agent's process look as it runs all day: one minute of it (12 looks, one every 5 s, each a
// listing and a watch cycle on the agent's own long-lived table), as a share of one core, against `ps -e`
// run as often over the same table. Goal: under 0.1 % of one core.
//
//   bench-procscan [extra processes]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "Platform/linux/LinuxProcessTable.hpp"
#include "ProcListing.hpp"
#include "ProcWatch.hpp"
#include "support/Crowd.hpp"
#include "support/RunChild.hpp"

extern char** environ;

using namespace roomtrace;

namespace {

constexpr int runs = 15;

double seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

double milliseconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Runs ps once, reading all it prints; returns the number of lines.
int runPs() {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    const char* argv[] = {"ps", "-e", "-o", "pid,ppid,etimes,pcpu,args", nullptr};
    pid_t pid = 0;
    int failed = ::posix_spawnp(&pid, "ps", &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    int lines = 0;
    char buffer[65536];
    for (ssize_t got; (got = ::read(pipeFds[0], buffer, sizeof buffer)) != 0;) {
        if (got < 0) {
            if (errno == EINTR) continue;
            break;
        }
        lines += static_cast<int>(std::count(buffer, buffer + got, '\n'));
    }
    ::close(pipeFds[0]);
    if (failed != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? lines : -1;
}

// Counts the command lines a listing reads.
class CountingTable : public ProcessTable {
  public:
    explicit CountingTable(const ProcessTable& inner) : inner_(inner) {}
    mutable int argumentReads = 0;

    std::vector<std::int32_t> pids() const override { return inner_.pids(); }
    std::optional<ProcessInfo> info(std::int32_t pid) const override { return inner_.info(pid); }
    std::optional<std::string> executablePath(std::int32_t pid) const override {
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

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double threadCpu() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// One minute of the agent's process look, five times over: the CPU seconds of each minute.
std::vector<double> lookMinutes() {
    LinuxProcessTable table;  // the agent keeps one table for its whole life
    ProcWatch watch("/home/bench");
    watch.look(ProcScan::list(table, false, seconds()), seconds());
    std::vector<double> minutes;
    for (int minute = 0; minute < 5; ++minute) {
        double start = threadCpu();
        for (int look = 0; look < 12; ++look) watch.look(ProcScan::list(table, false, seconds()), seconds());
        minutes.push_back(threadCpu() - start);
    }
    return minutes;
}

}  // namespace

int main(int argc, char** argv) {
    const int processCount = argc > 1 ? std::atoi(argv[1]) : 700;
    LinuxProcessTable table;
    bench::Crowd crowd(processCount, 40);
    if (crowd.size() < static_cast<std::size_t>(processCount)) {
        std::printf("could start only %zu of %d processes\n", crowd.size(), processCount);
        return 2;
    }
    crowd.waitUntilStarted(table);

    std::vector<double> listing, full, ps;
    std::size_t listed = 0;
    int psLines = 0;
    for (int run = 0; run < runs; ++run) {
        auto start = std::chrono::steady_clock::now();
        listed = ProcScan::list(table, false, seconds()).size();
        listing.push_back(milliseconds(start));

        start = std::chrono::steady_clock::now();
        ProcScan::list(table, true, seconds());
        full.push_back(milliseconds(start));

        start = std::chrono::steady_clock::now();
        psLines = runPs();
        ps.push_back(milliseconds(start));
    }
    if (psLines < 0) {
        std::printf("ps could not be run\n");
        return 2;
    }
    CountingTable counting(table);
    auto procs = ProcScan::list(counting, false, seconds());
    int shells = 0;
    for (const auto& proc : procs)
        if (proc.cmd.find("sleep 3600; echo done") != std::string::npos) ++shells;

    double ours = median(listing), theirs = median(ps);
    std::printf(
        "Process listing over the real /proc: %zu processes listed (%d of them started here), "
        "ps printed %d lines\n",
        listed, processCount, psLines - 1);
    std::printf("  ProcScan::list(full: false): median %.2f ms (best %.2f)\n", ours,
                *std::min_element(listing.begin(), listing.end()));
    std::printf("  ProcScan::list(full: true):  median %.2f ms\n", median(full));
    std::printf("  ps -e -o pid,ppid,etimes,pcpu,args: median %.2f ms (best %.2f)\n", theirs,
                *std::min_element(ps.begin(), ps.end()));
    std::printf("  ratio listing/ps: %.2f (goal: below 1) %s\n", ours / theirs,
                ours < theirs ? "OK" : "MISSED");
    std::printf("  command lines read: %d for %zu processes, %d of them the shells started here %s\n",
                counting.argumentReads, procs.size(), shells,
                counting.argumentReads < static_cast<int>(procs.size()) / 10 ? "OK" : "MISSED");

    // One minute of looks, and ps run as often over the same table (its own CPU, as the kernel counts it).
    auto minutes = lookMinutes();
    std::vector<double> psMinutes;
    for (int minute = 0; minute < 5; ++minute) {
        double cpu = 0;
        for (int look = 0; look < 12; ++look) cpu += bench::runChild({"ps", "-e"}).cpuSeconds;
        psMinutes.push_back(cpu);
    }
    const double look = median(minutes), psLook = median(psMinutes);
    std::printf(
        "  process look, one minute (12 looks): cpu %.2f ms = %.4f %% of one core (goal < 0.1 %%) %s\n",
        look * 1000, look / 60 * 100, look / 60 * 100 < 0.1 ? "OK" : "MISSED");
    std::printf(
        "  ps -e as often:                      cpu %.2f ms = %.4f %% of one core; look / ps = %.3f\n",
        psLook * 1000, psLook / 60 * 100, look / psLook);
    return ours < theirs ? 0 : 1;
}
