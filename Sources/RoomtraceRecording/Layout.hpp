#pragma once

#include <optional>
#include <string>

// Where the three programs keep their files under one user's home folder, and whether that user runs the
// earlier logger (owner mode). No other file spells a path under home, so the agent, the application and
// the command-line tool always agree on one log and one store. Depends on the standard library only: the
// agent compiles it in on its own. Nothing here creates a file.
namespace roomtrace {

// HOME, else the account's home folder when HOME is unset or empty; empty when neither is known. The one
// rule all three programs follow.
std::string homeFolder();

// The application bundle this program runs from: the folder two levels above its executable's folder
// (<bundle>/Contents/MacOS/<program>); empty when the executable cannot be found.
std::string runningBundle();

namespace Layout {

// The earlier logger's login-agent file, whose presence (a folder counts as well) means owner mode.
std::string ownerMarker(const std::string& home);
// Whether the marker is present now; only existence counts, the file is never read.
bool ownerMarkerPresent(const std::string& home);

// The log folder of the agent run from the application bundle.
std::string appLogFolder(const std::string& home);
// The earlier logger's log folder: the agent's when it runs outside a bundle, the application's in owner
// mode, the command-line tool's default.
std::string ownerLogFolder(const std::string& home);
// The folder the variable HUBTRAIL_DIR names for the agent's log; absent when it is unset or empty (the
// empty text names no folder).
std::optional<std::string> namedLogFolder();
// The agent's log folder: the named one, else the bundled agent's folder or, outside a bundle, the
// earlier logger's. The one rule of the agent, which the application follows to find the agent's log.
std::string agentLogFolder(const std::string& home, bool insideBundle);
// The agent's log inside a log folder.
std::string logFile(const std::string& logFolder);
// The folder of incident reports inside a log folder.
std::string incidents(const std::string& logFolder);
std::string store(const std::string& home);
std::string usbSpecs(const std::string& home);
std::string controlCoreLog(const std::string& home);
// The earlier logger's program, in the maker's developer folder.
std::string ownerLogger(const std::string& home);
// The programs inside an application bundle.
std::string bundledAgent(const std::string& bundle);
std::string bundledTool(const std::string& bundle);

}  // namespace Layout

// The tray application's files for one home folder and bundle, with owner mode read once: its main works
// them out at start and hands them to what needs them, so adding or removing the marker takes effect at
// the next start.
struct AppLayout {
    std::string home;
    bool ownerStudio = false;
    std::string logDir;
    // The agent's log the application reads: in the folder HUBTRAIL_DIR names, else in `logDir`.
    std::string watchLog;
    // Where the agent started from the bundle writes its log (owner mode or not).
    std::string agentLog;
    std::string incidents;
    std::string store;
    std::string usbSpecs;
    std::string controlCoreLog;
    // The program whose running process makes the Recorder card good.
    std::string loggerBinary;
    // The owner's status page; absent outside owner mode.
    std::optional<std::string> statusPage;
    std::string bundle;
    // The background agent and the command-line tool inside the bundle.
    std::string agent;
    std::string tool;

    bool operator==(const AppLayout&) const = default;

    // Owner mode is read from `home` (the marker's existence); `namedLogFolder` is the folder
    // HUBTRAIL_DIR names, read by the caller.
    static AppLayout of(const std::string& home, const std::string& bundle,
                        const std::optional<std::string>& namedLogFolder = std::nullopt);
};

}  // namespace roomtrace
