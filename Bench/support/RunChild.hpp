#pragma once

// Other programs the benchmarks start: wired to files, pipes and environments of their own, run to their
// end with what the run cost, or left running beside the benchmark.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "Support/Spawn.hpp"

namespace roomtrace::bench {

// The tests' way of starting a program (Tests/Support/Spawn.hpp) is the benchmarks' too.
using ChildSetup = test::SpawnSetup;
using test::spawn;

struct ChildRun {
    double seconds = 0;     // from fork to exit
    double cpuSeconds = 0;  // user + system time of the child
    long peakKiB = 0;       // the child's peak resident memory
    int status = -1;        // exit status, -1 when it did not exit normally
};

// Runs a program to its end, wired as `setup` says.
inline ChildRun runChild(const std::vector<std::string>& args, const ChildSetup& setup) {
    auto start = std::chrono::steady_clock::now();
    pid_t pid = spawn(args, setup);
    int status = 0;
    rusage usage{};
    while (pid > 0 && ::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    ChildRun run;
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    auto seconds = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
    run.cpuSeconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    run.peakKiB = usage.ru_maxrss;
    run.status = pid > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// Runs a program to its end, its standard output thrown away, its standard input from a file when one is
// named.
inline ChildRun runChild(const std::vector<std::string>& args, const std::string& stdinPath = "") {
    return runChild(args, {.input = stdinPath, .output = "/dev/null"});
}

// Starts a program beside the benchmark, both its outputs appended to `log`; it dies with the benchmark.
inline pid_t startBeside(const std::vector<std::string>& args, const std::string& log) {
    return spawn(args, {.output = log, .errors = log, .append = true, .dieSignal = SIGKILL});
}

// Ends a program started beside the benchmark and reaps it.
inline void stopBeside(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
}

}  // namespace roomtrace::bench
