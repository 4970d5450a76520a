#pragma once

// Starting another program, for the tests and the benchmarks alike: its environment, where its standard
// streams go, and whether it dies with this process. It needs nothing of the test framework, so the
// benchmarks include it as it is.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace roomtrace::test {

// How a program is wired. Empty file names and negative descriptors leave this process's own stream.
struct SpawnSetup {
    // "NAME=value" sets a variable, "NAME" alone removes it; the rest is this process's environment.
    std::vector<std::string> environment = {};
    std::string input = {};  // a file for standard input
    int inputFd = -1;        // or a descriptor, such as the read end of a pipe
    std::string output = {};
    int outputFd = -1;
    std::string errors = {};  // the same name as `output`: both go to that one file
    bool append = false;      // add to the files rather than replace them
    // The signal it gets should this process end first; 0 for none.
    int dieSignal = 0;
    // The size in bytes no file it writes may grow past (RLIMIT_FSIZE, as `ulimit -f` sets it); negative
    // for this process's own limit.
    long long fileSizeLimit = -1;
};

// Starts a program (found on PATH when the name has no slash) wired as `setup` says; its pid, or -1.
inline pid_t spawn(const std::vector<std::string>& args, const SpawnSetup& setup = {}) {
    std::fflush(nullptr);  // or the child would write this program's pending output again
    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    if (setup.dieSignal != 0) {
        ::prctl(PR_SET_PDEATHSIG, setup.dieSignal);
        if (::getppid() != parent) ::_exit(127);  // the parent ended before the request
    }
    // A fresh program starts with no signal blocked, whatever this process blocks.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (setup.fileSizeLimit >= 0) {
        rlimit limit{};
        ::getrlimit(RLIMIT_FSIZE, &limit);
        limit.rlim_cur = static_cast<rlim_t>(setup.fileSizeLimit);
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(127);
    }
    for (const auto& assignment : setup.environment) ::putenv(const_cast<char*>(assignment.c_str()));
    auto redirect = [](const std::string& path, int flags, int target) {
        int fd = ::open(path.c_str(), flags, 0600);
        if (fd < 0 || ::dup2(fd, target) < 0) ::_exit(127);
        if (fd != target) ::close(fd);
    };
    const int writing = O_WRONLY | O_CREAT | (setup.append ? O_APPEND : O_TRUNC);
    if (setup.inputFd >= 0 && ::dup2(setup.inputFd, 0) < 0) ::_exit(127);
    if (!setup.input.empty()) redirect(setup.input, O_RDONLY, 0);
    if (setup.outputFd >= 0 && ::dup2(setup.outputFd, 1) < 0) ::_exit(127);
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

}  // namespace roomtrace::test
