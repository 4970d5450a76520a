#pragma once

// A private session bus, PipeWire and WirePlumber in a folder of their own, for the tests and the
// benchmarks that run against the real server. It needs nothing of the test framework, so the benchmarks
// include it as it is.

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Support/Spawn.hpp"
#include "Support/Wait.hpp"

namespace roomtrace::test {

// A program that runs in the background for the life of the object, with this process's environment plus
// `env`, its output appended to a log file. It is killed with its parent should that die first.
class Daemon {
  public:
    using Env = std::map<std::string, std::string>;

    Daemon(const std::vector<std::string>& args, const Env& env, const std::filesystem::path& log) {
        SpawnSetup setup{.input = "/dev/null",
                         .output = log.string(),
                         .errors = log.string(),
                         .append = true,
                         .dieSignal = SIGKILL};
        for (const auto& [name, value] : env) setup.environment.push_back(name + "=" + value);
        pid_ = spawn(args, setup);
    }
    ~Daemon() { stop(); }
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    pid_t pid() const { return pid_; }

    void signal(int number) const {
        if (pid_ > 0) ::kill(pid_, number);
    }

    // Ends it with `signal`, after 3 s with SIGKILL, and reaps it.
    void stop(int signal = SIGTERM) {
        if (pid_ <= 0) return;
        ::kill(pid_, signal);
        if (!waitUntil([&] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; }, std::chrono::seconds(3))) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }

    // Runs a program to its end, with this process's environment plus `env` and its standard output and
    // error in `output`; its exit status, or -1.
    static int run(const std::vector<std::string>& args, const Env& env,
                   const std::filesystem::path& output) {
        std::error_code ignored;
        std::filesystem::remove(output, ignored);
        Daemon child(args, env, output);
        int status = 0;
        pid_t pid = std::exchange(child.pid_, -1);
        if (pid <= 0 || ::waitpid(pid, &status, 0) != pid) return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

  private:
    pid_t pid_ = -1;
};

// A session bus, PipeWire and, when asked, WirePlumber, started in `folder` (which stays; its owner
// removes it) with the environment that reaches them, each ready before the next starts. They end with
// the object.
class PrivatePipeWire {
  public:
    using Env = Daemon::Env;

    // `extra` is added to the environment of the services and of every program started through `env()`.
    explicit PrivatePipeWire(const std::filesystem::path& folder, const Env& extra = {},
                             bool sessionManager = true)
        : folder_(folder), runtime_(folder / "run"), sessionManager_(sessionManager) {
        std::filesystem::create_directories(runtime_);
        std::filesystem::permissions(runtime_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace);
        env_ = {{"XDG_RUNTIME_DIR", runtime_.string()},
                {"PIPEWIRE_RUNTIME_DIR", runtime_.string()},
                {"PIPEWIRE_REMOTE", socket()},
                {"XDG_CONFIG_HOME", (folder_ / "config").string()},
                {"XDG_STATE_HOME", (folder_ / "state").string()},
                {"XDG_DATA_HOME", (folder_ / "data").string()},
                {"HOME", (folder_ / "home").string()},
                {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (runtime_ / "bus").string()}};
        for (const auto& [name, value] : extra) env_[name] = value;
        bus_.emplace(std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--nopidfile",
                                              "--address=unix:path=" + (runtime_ / "bus").string()},
                     env_, folder_ / "dbus.log");
        if (!waitUntil([&] { return std::filesystem::exists(runtime_ / "bus"); }))
            failure_ = "the session bus did not start";
        else
            startServer();
    }
    ~PrivatePipeWire() { stopServer(); }
    PrivatePipeWire(const PrivatePipeWire&) = delete;
    PrivatePipeWire& operator=(const PrivatePipeWire&) = delete;

    // What did not start; empty when everything is ready.
    const std::string& failure() const { return failure_; }

    // Starts PipeWire and, when asked for, WirePlumber; it is ready once it answers, WirePlumber once it
    // has made the metadata that holds the defaults.
    void startServer() {
        failure_.clear();
        server_.emplace(std::vector<std::string>{"pipewire"}, env_, folder_ / "pipewire.log");
        if (!waitUntil([&] { return run({"pw-cli", "info", "0"}) == 0; })) {
            failure_ = "PipeWire did not start";
            return;
        }
        if (!sessionManager_) return;
        session_.emplace(std::vector<std::string>{"wireplumber"}, env_, folder_ / "wireplumber.log");
        if (!waitUntil([&] {
                run({"pw-cli", "ls", "Metadata"});
                return readText(folder_ / "pw-cli.out").find("\"default\"") != std::string::npos;
            }))
            failure_ = "WirePlumber did not start";
    }
    // Ends WirePlumber, and PipeWire with `signal`.
    void stopServer(int signal = SIGTERM) {
        session_.reset();
        if (server_) server_->stop(signal);
        server_.reset();
    }
    void signalServer(int number) const {
        if (server_) server_->signal(number);
    }
    pid_t serverPid() const { return server_ ? server_->pid() : -1; }

    // Runs a program of the session to its end, its output in "pw-cli.out" of the folder; its exit status.
    int run(const std::vector<std::string>& args) const {
        return Daemon::run(args, env_, folder_ / "pw-cli.out");
    }

    std::string socket() const { return (runtime_ / "pipewire-0").string(); }
    const Env& env() const { return env_; }

  private:
    static std::string readText(const std::filesystem::path& path) {
        std::ifstream file(path);
        return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    }

    std::filesystem::path folder_, runtime_;
    bool sessionManager_;
    Env env_;
    std::string failure_;
    std::optional<Daemon> bus_, server_, session_;
};

}  // namespace roomtrace::test
