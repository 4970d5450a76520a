#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "UniqueFd.hpp"

namespace roomtrace::test {

// A program running beside a test, with pipes to its standard input and output (standard error goes to
// the test's own). It is ended (SIGTERM, then SIGKILL) and reaped when the object goes, and it gets
// SIGTERM if the test process dies first, so no test leaves it behind.
class ChildProcess {
  public:
    ChildProcess(const std::string& program, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // The next line of its output without the line feed; absent when none came within the time or the
    // output ended.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout);
    // The next line only if it is already there.
    std::optional<std::string> tryReadLine() { return readLine(std::chrono::milliseconds(0)); }
    void writeLine(const std::string& line);
    // Closes its standard input and waits for it to end; its exit status, or -1.
    int finish(std::chrono::milliseconds timeout = std::chrono::seconds(5));

  private:
    pid_t pid_ = -1;
    UniqueFd in_, out_;
    std::string buffered_;
};

// A private D-Bus daemon (session type, by default with no activatable services) listening in `folder`,
// for the life of the object.
class PrivateBus {
  public:
    struct Options {
        // The bus starts programs on demand from the system's service files (xfce4-panel's xfconfd).
        bool systemServices = false;
        // A command the daemon runs through, such as runuser for another user, who then shares the bus
        // with this process's user; and the daemon's environment, which programs it starts inherit.
        std::vector<std::string> runThrough;
        std::map<std::string, std::string> env;
    };
    explicit PrivateBus(const std::filesystem::path& folder) : PrivateBus(folder, Options{}) {}
    PrivateBus(const std::filesystem::path& folder, const Options& options);

    // Empty when the daemon did not start.
    const std::string& address() const { return address_; }

  private:
    std::optional<ChildProcess> daemon_;
    std::string address_;
};

// Path of a support program built with the tests.
std::string supportProgram(const std::string& name);

}  // namespace roomtrace::test
