#pragma once

// (RecorderSupport.hpp comes before this header: it switches off Qt's `emit` keyword before Qt is included)

#include <chrono>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "Agent.hpp"
#include "EventStore.hpp"
#include "Folders.hpp"
#include "LogWriter.hpp"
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

// The background agent's watchers and the in-process recorder on one studio session in a test's folder,
// both in this process on one manual loop whose clock starts at `start`: the test moves time, and the
// studio's script, the polls and the summaries run as it does. The agent logs into <folder>/logs, the
// recorder stores into <folder>/events.sqlite. The overload stream's program is not run: each child it
// starts prints `overloadOutput` a second later.
struct BothWriters {
    BothWriters(const TempDir& dir, const std::string& studio, double start, std::string overloadOutput)
        : dir(dir.path()),
          logDir((dir.path() / "logs").string()),
          logPath(logDir + "/hubtrail.log"),
          ccPath((dir.path() / "cc/ControlCore.log").string()),
          storePath((dir.path() / "events.sqlite").string()),
          loop(start),
          output(std::move(overloadOutput)),
          session(std::make_shared<SimSession>(SimStudio::parse(studio, nullptr, dir.path()), "studio",
                                               loop.steadyNow(), &loop)),
          platform(&loop, session),
          store(std::make_shared<EventStore>(storePath)) {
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
    // Starts the agent as its main does, writing its log at the loop's time; it watches the studio's MIDI
    // and audio devices when asked to.
    void startAgent(bool midiAndAudio = false) {
        ASSERT_TRUE(Folders::make(logDir)) << "cannot make " << logDir;
        auto opened = agent::LogWriter::open(
            logPath, [this] { return loop.now(); }, agentErrors);
        writer = std::move(opened).value();
        agent::AgentOptions options{midiAndAudio, midiAndAudio, ccPath, overloadReplay};
        agent.emplace(*writer, runtime, platform, dir.string(), options);
        agent->watchSystem();
        agent->setUp();
        agent->start();
    }
    // Writes STOP, as on SIGTERM.
    void stopAgent() { agent->stop(); }

    // Starts the recorder on the session, with or without its overload watch.
    void startRecorder(bool overloads) {
        RecorderPlatform parts{std::make_shared<SimUsbRegistry>(session),
                               std::make_shared<SimPowerEvents>(session),
                               std::make_shared<SimProcessTable>(session),
                               session->initial().overloadStream.value_or(CommandLine{}),
                               systemAudioDaemon,
                               &loop};
        recorder = std::make_unique<Recorder>(store, parts);
        recorder->start(overloads);
    }
    // Stops the recorder, as when the application quits, once its last batch is in the store.
    void stopRecorder() {
        recorder->stop();
        recorder->storeWriter()->waitIdle();
        recorder.reset();
    }

    // Moves time on, then lets the store take what the recorder handed it meanwhile.
    void advance(double seconds) {
        loop.advance(seconds);
        if (recorder) recorder->storeWriter()->waitIdle();
    }

    // Whether the recorder has stored an event of this kind.
    bool stored(const std::string& kind) const {
        for (const auto& e : store->events(0, 1e12, Source::recorder))
            if (e.kind == kind) return true;
        return false;
    }
    bool logged(const std::string& text) const { return readFile(logPath).find(text) != std::string::npos; }
    // The agent's log imported into the recorder's store by the command-line tool.
    ProcessResult importLog() const {
        return runProcess(bundleProgram("roomtrace-cli"), {"import", "--store", storePath, "--log", logPath,
                                                           "--cc", (dir / "none.log").string()});
    }

    struct PrintingChild final : ChildStream {
        std::shared_ptr<bool> alive = std::make_shared<bool>(true);
        bool running() const override { return true; }
    };

    std::filesystem::path dir;
    std::string logDir, logPath, ccPath, storePath;
    ManualEventLoop loop;
    std::string output;
    // A file of overload lines the agent replays once in place of its stream (HUBTRAIL_OV_FILE), when set.
    std::optional<std::string> overloadReplay;
    std::shared_ptr<SimSession> session;
    PlatformServices platform;
    std::shared_ptr<EventStore> store;
    std::ostringstream agentErrors;
    std::unique_ptr<agent::LogWriter> writer;
    agent::Runtime runtime{loop};
    std::optional<agent::Agent> agent;
    std::unique_ptr<Recorder> recorder;
};

}  // namespace roomtrace::test
