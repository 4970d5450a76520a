#pragma once

// Other programs the benchmarks start: wired to files, pipes and environments of their own, run to their
// end with what the run cost, or left running beside the benchmark.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace roomtrace::bench {

// How a program the benchmarks start is wired. Empty file names leave the benchmark's own stream.
struct ChildSetup {
    // "NAME=value" sets a variable, "NAME" alone removes it; the rest is the benchmark's environment.
    std::vector<std::string> environment = {};
    std::string input = {};  // a file for standard input
    int inputFd = -1;        // or a descriptor, such as the read end of a pipe
    std::string output = {};
    std::string errors = {};  // the same name as `output`: both go to that one file
    bool append = false;      // add to the files rather than replace them
    bool dieWithBenchmark = false;
};

// Starts a program (found on PATH when the name has no slash) wired as `setup` says; its pid.
inline pid_t spawn(const std::vector<std::string>& args, const ChildSetup& setup = {}) {
    std::fflush(nullptr);  // or the child would write this program's pending output again
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    if (setup.dieWithBenchmark) ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    for (const auto& assignment : setup.environment) ::putenv(const_cast<char*>(assignment.c_str()));
    auto redirect = [](const std::string& path, int flags, int target) {
        int fd = ::open(path.c_str(), flags, 0600);
        if (fd < 0 || ::dup2(fd, target) < 0) ::_exit(127);
        if (fd != target) ::close(fd);
    };
    const int writing = O_WRONLY | O_CREAT | (setup.append ? O_APPEND : O_TRUNC);
    if (setup.inputFd >= 0 && ::dup2(setup.inputFd, 0) < 0) ::_exit(127);
    if (!setup.input.empty()) redirect(setup.input, O_RDONLY, 0);
    if (!setup.output.empty()) redirect(setup.output, writing, 1);
    if (!setup.errors.empty() && setup.errors == setup.output)
        ::dup2(1, 2);
    else if (!setup.errors.empty())
        redirect(setup.errors, writing, 2);
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
}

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
    return spawn(args, {.output = log, .errors = log, .append = true, .dieWithBenchmark = true});
}

// Ends a program started beside the benchmark and reaps it.
inline void stopBeside(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
}

}  // namespace roomtrace::bench
