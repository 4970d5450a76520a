#pragma once

// (RecorderSupport.hpp comes before this header: it switches off Qt's `emit` keyword before Qt is included)

#include <memory>
#include <string>

#include "Agent/AgentProcess.hpp"
#include "EventStore.hpp"
#include "Platform/EventLoop.hpp"
#include "Platform/sim/SimPowerEvents.hpp"
#include "Platform/sim/SimProcessTable.hpp"
#include "Platform/sim/SimSession.hpp"
#include "Platform/sim/SimUsbRegistry.hpp"
#include "Recorder.hpp"
#include "RecorderStore.hpp"
#include "Support/RunProcess.hpp"
#include "Support/TestEnv.hpp"

namespace roomtrace::test {

// The background agent and the in-process recorder on one studio session in a test's folder: the agent
// runs as a program of its own and logs into <folder>/logs, the recorder runs on this process's event
// loop and stores into <folder>/events.sqlite. Both start when the object is made, the agent first.
struct BothWriters {
    BothWriters(const TempDir& dir, const std::string& studio, EventLoop* loop)
        : dir(dir.path()),
          studioPath(writeStudio(dir.path(), studio)),
          logDir((dir.path() / "logs").string()),
          logPath(logDir + "/hubtrail.log"),
          ccPath((dir.path() / "cc/ControlCore.log").string()),
          storePath((dir.path() / "events.sqlite").string()),
          agent(bundleProgram("stagewarden-recorder"),
                {{"ROOMTRACE_SIM", studioPath.c_str()},
                 {"HUBTRAIL_DIR", logDir.c_str()},
                 {"HUBTRAIL_CC", ccPath.c_str()},
                 {"HUBTRAIL_NO_MIDI", nullptr},
                 {"HUBTRAIL_NO_AUDIO", nullptr},
                 {"HUBTRAIL_OV_FILE", nullptr}},
                dir.path() / "agent.err"),
          session(std::make_shared<SimSession>(SimStudio::parse(studio, nullptr, dir.path()), "studio",
                                               SimSession::Clock::now(), loop)),
          store(std::make_shared<EventStore>(storePath)) {}

    // Starts the recorder on the session, with or without its overload watch; false when the studio has no
    // overload stream to give it.
    bool startRecorder(bool overloads) {
        if (!session->initial().overloadStream) return false;
        RecorderPlatform platform{
            std::make_shared<SimUsbRegistry>(session), std::make_shared<SimPowerEvents>(session),
            std::make_shared<SimProcessTable>(session), *session->initial().overloadStream};
        recorder = std::make_unique<Recorder>(store, platform);
        recorder->start(overloads);
        return true;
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
    agent::test::AgentProcess agent;
    std::shared_ptr<SimSession> session;
    std::shared_ptr<EventStore> store;
    std::unique_ptr<Recorder> recorder;
};

}  // namespace roomtrace::test
