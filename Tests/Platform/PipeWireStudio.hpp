#pragma once

// A private session bus, PipeWire and WirePlumber in a temporary folder, and PipeWire clients to load
// them, for the tests that run against the real server.

#include <fcntl.h>
#include <pipewire/pipewire.h>
#include <signal.h>
#include <spa/param/audio/format-utils.h>
#include <spa/pod/builder.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Support/RunProcess.hpp"
#include "Support/TestEnv.hpp"
#include "Support/Wait.hpp"

namespace roomtrace::pwtest {

namespace fs = std::filesystem;
using Env = std::map<std::string, std::string>;
using roomtrace::test::TempDir;

// A program that runs in the background for the life of the object, with its output in a log file.
// It is killed with its parent should the test die first.
class Daemon {
  public:
    Daemon(std::vector<std::string> args, const Env& env, const fs::path& log) {
        std::vector<std::string> envText = roomtrace::test::environmentWith(env);
        std::vector<char*> envp, argv;
        for (auto& e : envText) envp.push_back(e.data());
        envp.push_back(nullptr);
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(1);
            int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            int null = ::open("/dev/null", O_RDONLY);
            ::dup2(null, 0);
            ::execvpe(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
    }
    ~Daemon() { stop(); }
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    void signal(int number) const {
        if (pid_ > 0) ::kill(pid_, number);
    }

    void stop(int signal = SIGTERM) {
        if (pid_ <= 0) return;
        ::kill(pid_, signal);
        for (int i = 0; i < 300; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
};

using roomtrace::test::runEvents;
using roomtrace::test::waitWithEvents;

// A private session bus, PipeWire and WirePlumber in a temporary folder, and the tools to change them.
class Studio {
  public:
    Studio() {
        fs::create_directories(runtime_);
        fs::permissions(runtime_, fs::perms::owner_all, fs::perm_options::replace);
        env_ = {{"XDG_RUNTIME_DIR", runtime_.string()},
                {"PIPEWIRE_RUNTIME_DIR", runtime_.string()},
                {"PIPEWIRE_REMOTE", socket()},
                {"XDG_CONFIG_HOME", (dir_ / "config").string()},
                {"XDG_STATE_HOME", (dir_ / "state").string()},
                {"XDG_DATA_HOME", (dir_ / "data").string()},
                {"HOME", (dir_ / "home").string()},
                {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (runtime_ / "bus").string()},
                {"PIPEWIRE_DEBUG", "1"},
                {"WIREPLUMBER_DEBUG", "1"}};
        bus_.emplace(std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--nopidfile",
                                              "--address=unix:path=" + (runtime_ / "bus").string()},
                     env_, dir_ / "dbus.log");
        EXPECT_TRUE(waitWithEvents([&] { return fs::exists(runtime_ / "bus"); }))
            << "the session bus did not start";
        startServer();
    }

    void startServer() {
        pipewire_.emplace(std::vector<std::string>{"pipewire"}, env_, dir_ / "pipewire.log");
        EXPECT_TRUE(waitWithEvents([&] {
            return run({"pw-cli", "info", "0"}).status == 0;
        })) << "PipeWire did not start";
        wireplumber_.emplace(std::vector<std::string>{"wireplumber"}, env_, dir_ / "wireplumber.log");
        // WirePlumber is ready once it has made the metadata that holds the defaults.
        EXPECT_TRUE(waitWithEvents([&] {
            return run({"pw-cli", "ls", "Metadata"}).out.find("\"default\"") != std::string::npos;
        })) << "WirePlumber did not start";
    }

    void stopServer(int signal = SIGTERM) {
        wireplumber_.reset();
        if (pipewire_) pipewire_->stop(signal);
        pipewire_.reset();
    }

    test::ProcessResult run(const std::vector<std::string>& command) const {
        std::vector<std::string> args(command.begin() + 1, command.end());
        return test::runProcess("/usr/bin/" + command[0], args, env_);
    }

    void addSink(const std::string& name, const std::string& description) {
        auto result =
            run({"pw-cli", "create-node", "adapter",
                 "{ factory.name=support.null-audio-sink node.name=" + name + " node.description=\"" +
                     description + "\" media.class=Audio/Sink object.linger=true audio.position=[FL FR] }"});
        EXPECT_EQ(result.status, 0) << result.err;
    }

    void removeNode(const std::string& name) { EXPECT_EQ(run({"pw-cli", "destroy", name}).status, 0); }

    std::string globalId(const std::string& name) const {
        std::string out = run({"pw-cli", "info", name}).out;
        auto at = out.find("id: ");
        if (at == std::string::npos) return "";
        return out.substr(at + 4, out.find('\n', at) - at - 4);
    }

    // Sends a signal to the PipeWire server.
    void signalServer(int number) const {
        if (pipewire_) pipewire_->signal(number);
    }

    std::string socket() const { return (runtime_ / "pipewire-0").string(); }
    const Env& env() const { return env_; }
    const fs::path& folder() const { return dir_.path(); }

  private:
    TempDir dir_;
    fs::path runtime_ = dir_ / "run";
    Env env_;
    std::optional<Daemon> bus_, pipewire_, wireplumber_;
};

struct App {
    int argc = 1;
    char name[5] = "test";
    char* argv[2] = {name, nullptr};
    QCoreApplication app{argc, argv};
};

// What the handler saw, and whether every call came on the main thread.

// A playback stream whose processing takes `busy` in every cycle: far longer than one cycle of the device
// it plays to unless told otherwise.
class SlowClient {
  public:
    SlowClient(const std::string& socket, const std::string& target,
               std::chrono::microseconds busy = std::chrono::milliseconds(60),
               const char* latency = "1024/48000")
        : busy_(busy) {
        loop_ = pw_thread_loop_new("slow-client", nullptr);
        context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
        pw_thread_loop_start(loop_);
        pw_thread_loop_lock(loop_);
        core_ =
            pw_context_connect(context_, pw_properties_new(PW_KEY_REMOTE_NAME, socket.c_str(), nullptr), 0);
        if (core_) {
            stream_ =
                pw_stream_new(core_, "slow-client",
                              pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback",
                                                PW_KEY_TARGET_OBJECT, target.c_str(), PW_KEY_APP_NAME,
                                                "Slow Synth", PW_KEY_NODE_LATENCY, latency, nullptr));
            static const pw_stream_events events = [] {
                pw_stream_events e{};
                e.version = PW_VERSION_STREAM_EVENTS;
                e.process = onProcess;
                return e;
            }();
            pw_stream_add_listener(stream_, &listener_, &events, this);
            std::uint8_t buffer[1024];
            spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
            spa_audio_info_raw raw{};
            raw.format = SPA_AUDIO_FORMAT_F32;
            raw.channels = 2;
            raw.rate = 48000;
            const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &raw)};
            pw_stream_connect(
                stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                             PW_STREAM_FLAG_RT_PROCESS),
                params, 1);
        }
        pw_thread_loop_unlock(loop_);
    }
    ~SlowClient() {
        pw_thread_loop_stop(loop_);
        if (stream_) pw_stream_destroy(stream_);
        if (core_) pw_core_disconnect(core_);
        pw_context_destroy(context_);
        pw_thread_loop_destroy(loop_);
    }

  private:
    static void onProcess(void* data) {
        auto* self = static_cast<SlowClient*>(data);
        pw_buffer* buffer = pw_stream_dequeue_buffer(self->stream_);
        if (self->busy_.count() > 0) std::this_thread::sleep_for(self->busy_);
        if (buffer) pw_stream_queue_buffer(self->stream_, buffer);
    }

    std::chrono::microseconds busy_;
    pw_thread_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    pw_stream* stream_ = nullptr;
    spa_hook listener_{};
};

}  // namespace roomtrace::pwtest
