// stagewarden-recorder: the background agent. It writes one line per observation of USB, power, MIDI,
// audio, ControlCore's log, processes and load, and the CS12 into its text log until SIGTERM or SIGINT.
//
// Its start-up is a few steps in a fixed order, since that order decides its first lines: open the log,
// start Qt, make the platform and the watchers, watch the system (USB, power, the MIDI client), set up the
// watchers' timers and listeners, listen for a stop, then write START and the first pass of every watch.

#include <unistd.h>

#include <QCoreApplication>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "Agent.hpp"
#include "Layout.hpp"
#include "LogWriter.hpp"
#include "Platform/Folders.hpp"
#include "Platform/Platform.hpp"
#include "Platform/linux/live/LinuxLiveServices.hpp"
#include "Platform/qt/QtEventLoop.hpp"
#include "Platform/qt/TerminationSignals.hpp"
#include "Text.hpp"

using namespace roomtrace;
using namespace roomtrace::agent;

namespace {

constexpr const char* program = "stagewarden-recorder";

// A variable counts as set when its name is present, whatever its value, the empty text included.
std::optional<std::string> variable(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

// Inside an application bundle when the folder two levels above the executable's folder ends in ".app".
bool insideApp() { return runningBundle().ends_with(".app"); }

// The log folder and file: the folder HUBTRAIL_DIR names when it names one, else the bundled or the
// unbundled agent's folder under home. Null, with the reason written on standard error, when there is
// none or it cannot be opened.
std::unique_ptr<LogWriter> openLog(const std::string& home) {
    bool bundled = insideApp();
    // The application finds the log by the same rule (set to the empty text, HUBTRAIL_DIR names no
    // folder: else the log would go to the file system's root).
    if (!Layout::namedLogFolder() && home.empty()) {
        std::cerr << program
                  << ": cannot find the home folder for the log (HOME is not set and the account has none)"
                  << std::endl;
        return nullptr;
    }
    std::string logDir = Layout::agentLogFolder(home, bundled);
    Folders::make(logDir);  // a folder that cannot be made shows when the file cannot be opened
    auto opened = LogWriter::open(Layout::logFile(logDir), LogWriter::wallClock, std::cerr);
    if (!opened) {
        std::cerr << opened.error().message() << std::endl;
        return nullptr;
    }
    return std::move(opened).value();
}

// The agent's loop waits only on timers and descriptors, which Qt's own dispatcher serves without GLib's
// main context: a quarter megabyte less resident. Children started later do not inherit it.
std::unique_ptr<QCoreApplication> startQt(int& argc, char** argv) {
    bool glibChosen = qEnvironmentVariableIsSet("QT_NO_GLIB");
    if (!glibChosen) qputenv("QT_NO_GLIB", "1");
    auto app = std::make_unique<QCoreApplication>(argc, argv);
    if (!glibChosen) qunsetenv("QT_NO_GLIB");
    return app;
}

// What the environment chose for the agent.
AgentOptions optionsFromEnvironment(const std::string& home) {
    AgentOptions options;
    options.midi = !variable("HUBTRAIL_NO_MIDI");
    options.audio = !variable("HUBTRAIL_NO_AUDIO");
    options.controlCoreLog =
        variable("HUBTRAIL_CC").value_or(home.empty() ? "" : Layout::controlCoreLog(home));
    options.overloadReplay = variable("HUBTRAIL_OV_FILE");
    return options;
}

// Stop on SIGTERM or SIGINT: end the overload child without a line or restart, write STOP, exit 0. The
// reason when the signals cannot be heard.
std::optional<std::string> listenForStop(TerminationSignals& termination, Agent& agent) {
    return termination.listen([&agent] {
        agent.stop();
        std::cout.flush();
        std::cerr.flush();
        // Every line is already in the file; nothing else needs an orderly end.
        ::_exit(0);
    });
}

}  // namespace

int main(int argc, char** argv) {
    // Messages carry paths and names from outside: none of their control characters reaches a terminal.
    roomtrace::Text::TerminalSafeStream safeOut(std::cout), safeErr(std::cerr);
    // Before any thread starts: a stop during start-up waits until the start-up lines are written.
    TerminationSignals::block({SIGTERM, SIGINT});

    const std::string home = homeFolder();
    auto writer = openLog(home);
    if (!writer) return 1;
    auto app = startQt(argc, argv);
    QtEventLoop loop;
    Runtime runtime(loop);

    const PlatformServices platform = PlatformServices::fromEnvironment(&loop, linuxLiveServices());
    Agent agent(*writer, runtime, platform, home, optionsFromEnvironment(home));
    agent.watchSystem();
    agent.setUp();
    TerminationSignals stopSignals;
    if (auto notListening = listenForStop(stopSignals, agent)) {
        // Without a way to hear SIGTERM the agent could never write STOP: better not to run at all.
        std::cerr << program << ": " << *notListening << std::endl;
        return 1;
    }
    agent.start();
    return app->exec();
}
