#pragma once

// Extra live processes for the benchmarks that read the process table: mostly sleepers, and, when asked,
// one in `shellEvery` a shell running a script (whose command line a listing reads). All share one
// process group, so the shells' own children end with them; every process is ended and reaped when the
// crowd goes.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "Platform/ProcessTable.hpp"
#include "Support/Wait.hpp"

namespace roomtrace::bench {

class Crowd {
  public:
    explicit Crowd(int count, int shellEvery = 0) {
        // Children of the shells that outlive them come back to this process, which reaps them at the end.
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        for (int i = 0; i < count; ++i) {
            pid_t pid = ::fork();
            if (pid < 0) {
                std::perror("fork");
                break;
            }
            if (pid == 0) {
                ::setpgid(0, group_);
                int null = ::open("/dev/null", O_RDWR);
                if (null >= 0) {
                    ::dup2(null, 0);
                    ::dup2(null, 1);
                }
                if (shellEvery > 0 && i % shellEvery == 0)
                    ::execl("/bin/sh", "sh", "-c", "sleep 3600; echo done", static_cast<char*>(nullptr));
                else
                    ::execl("/bin/sleep", "sleep", "3600", static_cast<char*>(nullptr));
                ::_exit(127);
            }
            if (group_ == 0) group_ = pid;
            ::setpgid(pid, group_);
            children_.push_back(pid);
        }
    }

    ~Crowd() {
        if (group_ > 0) ::kill(-group_, SIGKILL);
        for (pid_t pid : children_) ::kill(pid, SIGKILL);
        while (::waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
        }
    }

    Crowd(const Crowd&) = delete;
    Crowd& operator=(const Crowd&) = delete;

    std::size_t size() const { return children_.size(); }

    // Waits until every child runs its program (no longer a copy of this one), for up to 10 s.
    void waitUntilStarted(const ProcessTable& table) const {
        const std::string self = table.executablePath(::getpid()).value_or("");
        test::waitUntil([&] {
            return std::all_of(children_.begin(), children_.end(),
                               [&](pid_t pid) { return table.executablePath(pid).value_or(self) != self; });
        });
    }

  private:
    pid_t group_ = 0;
    std::vector<pid_t> children_;
};

}  // namespace roomtrace::bench
