#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "Support/Spawn.hpp"
#include "Support/TestEnv.hpp"
#include "Support/Wait.hpp"

namespace roomtrace::agent::test {

using roomtrace::test::waitUntil;

// The agent started as a user's login would start it, with extra environment (a value of nullptr
// removes the variable); its standard error goes to a file the test reads. A `fileSizeLimit` of zero or
// more bytes stands for `ulimit -f`.
class AgentProcess {
  public:
    AgentProcess(const std::string& program, const std::map<std::string, const char*>& env,
                 const std::filesystem::path& errFile, long long fileSizeLimit = -1) {
        roomtrace::test::SpawnSetup setup{.input = "/dev/null",
                                          .output = "/dev/null",
                                          .errors = errFile.string(),
                                          .fileSizeLimit = fileSizeLimit};
        for (const auto& [name, value] : env) setup.environment.push_back(value ? name + "=" + value : name);
        pid_ = roomtrace::test::spawn({program}, setup);
    }
    ~AgentProcess() {
        if (pid_ > 0 && !done_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    AgentProcess(const AgentProcess&) = delete;
    AgentProcess& operator=(const AgentProcess&) = delete;

    pid_t pid() const { return pid_; }
    void signal(int sig) const { ::kill(pid_, sig); }

    // The exit status, or -1 when the agent did not exit normally; -2 when it did not end in time.
    int wait(double seconds = 10) {
        int status = 0;
        auto limit =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(seconds));
        if (!waitUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit)) return -2;
        done_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    int stop(double seconds = 10) {
        signal(SIGTERM);
        return wait(seconds);
    }

  private:
    pid_t pid_ = -1;
    bool done_ = false;
};

}  // namespace roomtrace::agent::test
