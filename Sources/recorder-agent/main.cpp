// stagewarden-recorder: the background agent. It writes one line per observation of USB, power, MIDI,
// audio, ControlCore's log, processes and load, and the CS12 into its text log until SIGTERM, SIGINT or
// SIGHUP.
//
// Its start-up is a few steps in a fixed order, since that order decides its first lines: open the log,
// start Qt, make the platform and the watchers, watch the system (USB, power, the MIDI client), set up the
// watchers' timers and listeners, listen for a stop, then write START and the first pass of every watch.

#include <unistd.h>

#include <QCoreApplication>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "Agent.hpp"
#include "Folders.hpp"
#include "Layout.hpp"
#include "LogWriter.hpp"
#include "Platform/Platform.hpp"
#include "Platform/linux/live/LinuxLiveServices.hpp"
#include "Platform/linux/live/LinuxLoginItems.hpp"
#include "Platform/qt/QtEventLoop.hpp"
#include "Platform/qt/TerminationSignals.hpp"
#include "StandardOutput.hpp"
#include "Text.hpp"

using namespace roomtrace;
using namespace roomtrace::agent;

namespace {

constexpr const char* program = "stagewarden-recorder";

#ifndef STAGEWARDEN_VERSION
#define STAGEWARDEN_VERSION "0.0.0"
#endif

constexpr const char* usage =
    "Usage: stagewarden-recorder [--help | --version]\n"
    "Records what happens in the studio (USB devices, sleep and wake, MIDI, audio devices and overloads,\n"
    "ControlCore's log, processes and load, the CS12) as one line per observation in hubtrail.log, until\n"
    "SIGTERM, SIGINT or SIGHUP ends it with a STOP line.\n"
    "  --help             print this text and exit\n"
    "  --version          print the version and exit\n"
    "It takes no other argument; the environment chooses:\n"
    "  HUBTRAIL_DIR       the log's folder (else ~/Library/Logs/Stagewarden inside the application\n"
    "                     bundle, ~/Library/Logs/hubtrail outside it)\n"
    "  HUBTRAIL_CC        ControlCore's log (else ~/Library/Logs/Nektar/ControlCore/ControlCore.log)\n"
    "  HUBTRAIL_NO_MIDI   when set, no MIDI\n"
    "  HUBTRAIL_NO_AUDIO  when set, no audio devices\n"
    "  HUBTRAIL_OV_FILE   audio overload lines read once from this file\n";

// What the command line asks for: a run, or an answer and the exit status.
struct Answer {
    int status;
};
std::optional<Answer> answerArguments(int argc, char** argv) {
    if (argc == 1) return std::nullopt;
    const std::string first = argv[1];
    const bool answerable = first == "--help" || first == "--version";
    if (argc == 2 && answerable) {
        StandardOutput output;
        if (first == "--help")
            std::cout << usage;
        else
            std::cout << program << " " << STAGEWARDEN_VERSION << "\n";
        return Answer{output.finish(program, 0)};
    }
    std::cerr << program << ": "
              << (answerable ? std::string("too many arguments") : "unknown argument: " + first) << "\n"
              << usage << std::flush;
    return Answer{2};
}

// Says why the agent cannot run, on standard error and to the service manager that started it (its
// unit's status then tells the user), and gives the exit status.
int cannotRun(const std::string& message) {
    std::cerr << message << std::endl;
    linuxlogin::announceFailure(message);
    return 1;
}

// A variable counts as set when its name is present, whatever its value, the empty text included.
std::optional<std::string> variable(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

// Inside an application bundle when the folder two levels above the executable's folder ends in ".app".
bool insideApp() { return runningBundle().ends_with(".app"); }

// The log folder and file: the folder HUBTRAIL_DIR names when it names one, else the bundled or the
// unbundled agent's folder under home. On failure, the line that says why, naming the path.
Result<std::unique_ptr<LogWriter>> openLog(const std::string& home) {
    bool bundled = insideApp();
    // The application finds the log by the same rule (set to the empty text, HUBTRAIL_DIR names no
    // folder: else the log would go to the file system's root).
    if (!Layout::namedLogFolder() && home.empty())
        return Error(std::string(program) +
                     ": cannot find the home folder for the log (HOME is not set and the account has none)");
    std::string logDir = Layout::agentLogFolder(home, bundled);
    // The folder's own reason, not the file's "No such file or directory" that would follow from it.
    if (auto made = Folders::make(logDir); !made)
        return Error(std::string(program) + ": cannot make folder " + logDir + ": " + made.error().message());
    return LogWriter::open(Layout::logFile(logDir), LogWriter::wallClock, std::cerr);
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

// Stop on SIGTERM, SIGINT or SIGHUP (the terminal it was started from went away): end the overload child
// without a line or restart, write STOP, exit 0. The error says why when the signals cannot be heard.
Result<void> listenForStop(TerminationSignals& termination, Agent& agent) {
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
    roomtrace::Text::TerminalSafeStream safeErr(std::cerr);
    // Asking for the usage or the version starts nothing and writes nothing.
    if (auto answer = answerArguments(argc, argv)) return answer->status;
    roomtrace::Text::TerminalSafeStream safeOut(std::cout);
    // Before any thread starts: a stop during start-up waits until the start-up lines are written.
    TerminationSignals::block({SIGTERM, SIGINT, SIGHUP});
    // Past the file-size limit (ulimit -f) the writer does not begin a line that cannot fit, and a write
    // that still meets the limit fails with EFBIG, treated as a full disk: the part taken back, the
    // reason said once, writing again once there is room. By default the signal would end the agent in
    // the middle of a line, without a word or a STOP.
    std::signal(SIGXFSZ, SIG_IGN);

    const std::string home = homeFolder();
    auto opened = openLog(home);
    if (!opened) return cannotRun(opened.error().message());
    std::unique_ptr<LogWriter> writer = std::move(opened).value();
    auto app = startQt(argc, argv);
    QtEventLoop loop;
    Runtime runtime(loop);

    const PlatformServices platform = PlatformServices::fromEnvironment(&loop, linuxLiveServices(loop));
    Agent agent(*writer, runtime, platform, home, optionsFromEnvironment(home));
    agent.watchSystem();
    agent.setUp();
    TerminationSignals stopSignals;
    if (auto listening = listenForStop(stopSignals, agent); !listening) {
        // Without a way to hear SIGTERM the agent could never write STOP: better not to run at all.
        return cannotRun(std::string(program) + ": " + listening.error().message());
    }
    agent.start();
    // Recording from here on: a service manager that waits for it may count the start as done.
    linuxlogin::announceReady();
    return app->exec();
}
