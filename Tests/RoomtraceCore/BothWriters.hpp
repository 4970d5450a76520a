#pragma once

// (RecorderSupport.hpp comes before this header: it switches off Qt's `emit` keyword before Qt is included)

#include <chrono>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "Agent.hpp"
#include "Agent/AgentProcess.hpp"
#include "EventStore.hpp"
#include "LogWriter.hpp"
#include "Platform/EventLoop.hpp"
#include "Platform/Folders.hpp"
#include "Platform/ManualEventLoop.hpp"
#include "Platform/sim/SimPowerEvents.hpp"
#include "Platform/sim/SimProcessTable.hpp"
#include "Platform/sim/SimSession.hpp"
#include "Platform/sim/SimUsbRegistry.hpp"
#include "Recorder.hpp"
#include "RecorderStore.hpp"
#include "Support/RunProcess.hpp"
#include "Support/TestEnv.hpp"

namespace roomtrace::test {

// The files of the background agent and the in-process recorder watching one studio session in a test's
// folder: the agent logs into <folder>/logs, the recorder stores into <folder>/events.sqlite.
struct WritersFolder {
    WritersFolder(const TempDir& dir, const std::string& studio)
        : dir(dir.path()),
          studioPath(writeStudio(dir.path(), studio)),
          logDir((dir.path() / "logs").string()),
          logPath(logDir + "/hubtrail.log"),
          ccPath((dir.path() / "cc/ControlCore.log").string()),
          storePath((dir.path() / "events.sqlite").string()),
          store(std::make_shared<EventStore>(storePath)) {}

    // The recorder's platform on the session, or none when the studio has no overload stream to give it.
    static std::optional<RecorderPlatform> recorderPlatform(const std::shared_ptr<SimSession>& session) {
        if (!session->initial().overloadStream) return std::nullopt;
        return RecorderPlatform{std::make_shared<SimUsbRegistry>(session),
                                std::make_shared<SimPowerEvents>(session),
                                std::make_shared<SimProcessTable>(session),
                                *session->initial().overloadStream,
                                systemAudioDaemon,
                                session->loop()};
    }
    // Whether the recorder has stored an event of this kind.
    bool stored(const std::string& kind) const {
        for (const auto& e : store->events(0, 1e12, Source::recorder))
            if (e.kind == kind) return true;
        return false;
    }
    // Stops the recorder, as when the application quits, once its last batch is in the store.
    void stopRecorder() {
        recorder->stop();
        recorder->storeWriter()->waitIdle();
        recorder.reset();
    }
    bool logged(const std::string& text) const { return readFile(logPath).find(text) != std::string::npos; }
    // The agent's log imported into the recorder's store by the command-line tool.
    ProcessResult importLog() const {
        return runProcess(bundleProgram("roomtrace-cli"), {"import", "--store", storePath, "--log", logPath,
                                                           "--cc", (dir / "none.log").string()});
    }

    static std::string writeStudio(const std::filesystem::path& folder, const std::string& studio) {
        writeFile(folder / "studio.json", studio);
        return (folder / "studio.json").string();
    }

    std::filesystem::path dir;
    std::string studioPath, logDir, logPath, ccPath, storePath;
    std::shared_ptr<EventStore> store;
    std::unique_ptr<Recorder> recorder;
};

// The agent as a program of its own and the recorder on this process's event loop, on the real clock.
// Both start when the object is made, the agent first.
struct BothWriters : WritersFolder {
    BothWriters(const TempDir& dir, const std::string& studio, EventLoop* loop)
        : WritersFolder(dir, studio),
          agent(bundleProgram("stagewarden-recorder"),
                {{"ROOMTRACE_SIM", studioPath.c_str()},
                 {"HUBTRAIL_DIR", logDir.c_str()},
                 {"HUBTRAIL_CC", ccPath.c_str()},
                 {"HUBTRAIL_NO_MIDI", nullptr},
                 {"HUBTRAIL_NO_AUDIO", nullptr},
                 {"HUBTRAIL_OV_FILE", nullptr}},
                dir.path() / "agent.err"),
          session(std::make_shared<SimSession>(SimStudio::parse(studio, nullptr, dir.path()), "studio",
                                               SimSession::Clock::now(), loop)) {}

    // Starts the recorder on the session, with or without its overload watch; false when the studio has no
    // overload stream to give it.
    bool startRecorder(bool overloads) {
        auto platform = recorderPlatform(session);
        if (!platform) return false;
        recorder = std::make_unique<Recorder>(store, *platform);
        recorder->start(overloads);
        return true;
    }

    agent::test::AgentProcess agent;
    std::shared_ptr<SimSession> session;
};

// The agent's watchers and the recorder both in this process, on one manual loop whose clock starts at
// `start`: the test moves time, and the studio's script, the polls and the summaries run as it does.
// The overload stream's program is not run: each child it starts prints `overloadOutput` a second later.
struct OneClockWriters : WritersFolder {
    OneClockWriters(const TempDir& dir, const std::string& studio, double start, std::string overloadOutput)
        : WritersFolder(dir, studio), loop(start), output(std::move(overloadOutput)) {
        session = std::make_shared<SimSession>(SimStudio::parse(studio, nullptr, dir.path()), "studio",
                                               loop.steadyNow(), &loop);
        platform.emplace(&loop, session);
        loop.children = [this](const CommandLine&, ChildStream::Handlers handlers) {
            auto child = std::make_unique<PrintingChild>();
            loop.post(
                [alive = std::weak_ptr(child->alive), handlers, text = output] {
                    if (alive.lock()) handlers.output(text);
                },
                std::chrono::seconds(1));
            return child;
        };
    }

    ~OneClockWriters() {
        // Before the loop and the session they use.
        recorder.reset();
        agent.reset();
    }

    // Starts the agent as its main does, writing its log at the loop's time.
    void startAgent() {
        Folders::make(logDir);
        auto opened = agent::LogWriter::open(
            logPath, [this] { return loop.now(); }, agentErrors);
        writer = std::move(std::get<std::unique_ptr<agent::LogWriter>>(opened));
        agent::AgentOptions options{false, false, ccPath, std::nullopt};
        agent.emplace(*writer, runtime, *platform, dir.string(), options);
        agent->watchSystem();
        agent->setUp();
        agent->start();
    }
    // Starts the recorder on the session, with or without its overload watch.
    void startRecorder(bool overloads) {
        recorder = std::make_unique<Recorder>(store, *recorderPlatform(session));
        recorder->start(overloads);
    }
    // Writes STOP, as on SIGTERM.
    void stopAgent() { agent->stop(); }
    // Moves time on, then lets the store take what the recorder handed it meanwhile.
    void advance(double seconds) {
        loop.advance(seconds);
        if (recorder) recorder->storeWriter()->waitIdle();
    }

    struct PrintingChild final : ChildStream {
        std::shared_ptr<bool> alive = std::make_shared<bool>(true);
        bool running() const override { return true; }
    };

    ManualEventLoop loop;
    std::string output;
    std::shared_ptr<SimSession> session;
    std::optional<PlatformServices> platform;
    std::ostringstream agentErrors;
    std::unique_ptr<agent::LogWriter> writer;
    agent::Runtime runtime{loop};
    std::optional<agent::Agent> agent;
};

}  // namespace roomtrace::test
