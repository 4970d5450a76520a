/*
 * Joins fixed endings onto a home folder or bundle path that the caller hands in, after reading
 * the few facts that decide between them: the environment, the account database, the running
 * executable's link and the owner marker. `AppLayout::of` asks for the marker once and derives the
 * log folder, logger program and status page from that one answer, so they cannot disagree. The
 * path functions check nothing, so an empty home gives paths that start at the root.
 */
#include "Layout.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

namespace roomtrace {

namespace {
constexpr const char* kStatusPage = "http://127.0.0.1:8797/";
}  // namespace

// `pw_dir` points into `buffer`, so it must become a string before the function ends. The lookup
// also returns 0 when the account has no entry, which is why `found` is tested as well.
std::string homeFolder() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    passwd account{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(::getuid(), &account, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir)
        return found->pw_dir;
    return {};
}

// From /opt/X.app/Contents/MacOS/tool the three steps up give /opt/X.app. The folder names are not
// checked, so /usr/local/bin/tool gives /usr.
std::string runningBundle() {
    std::error_code error;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || exe.empty()) return {};
    return exe.parent_path().parent_path().parent_path().string();
}

namespace Layout {

std::string ownerMarker(const std::string& home) {
    return home + "/Library/LaunchAgents/com.vantrel.hubtrail.plist";
}

bool ownerMarkerPresent(const std::string& home) {
    // With an error code, a failed lookup does not throw; a link that points to nothing counts as
    // absent.
    std::error_code error;
    // A link counts by what it points to.
    return std::filesystem::exists(std::filesystem::status(ownerMarker(home), error));
}

std::string appLogFolder(const std::string& home) { return home + "/Library/Logs/Stagewarden"; }
std::string ownerLogFolder(const std::string& home) { return home + "/Library/Logs/hubtrail"; }
std::optional<std::string> namedLogFolder() {
    const char* value = std::getenv("HUBTRAIL_DIR");
    return value && *value ? std::optional<std::string>(value) : std::nullopt;
}

std::string agentLogFolder(const std::string& home, bool insideBundle) {
    return namedLogFolder().value_or(insideBundle ? appLogFolder(home) : ownerLogFolder(home));
}

std::string logFile(const std::string& logFolder) { return logFolder + "/hubtrail.log"; }
std::string incidents(const std::string& logFolder) { return logFolder + "/incidents"; }

std::string store(const std::string& home) {
    return home + "/Library/Application Support/Roomtrace/events.sqlite";
}

std::string usbSpecs(const std::string& home) {
    return home + "/Library/Application Support/Roomtrace/usb-specs.json";
}

std::string controlCoreLog(const std::string& home) {
    return home + "/Library/Logs/Nektar/ControlCore/ControlCore.log";
}

std::string ownerLogger(const std::string& home) { return home + "/Developer/hubtrail/bin/hubtrail"; }

std::string bundledAgent(const std::string& bundle) {
    return bundle + "/Contents/MacOS/stagewarden-recorder";
}
std::string bundledTool(const std::string& bundle) { return bundle + "/Contents/MacOS/roomtrace-cli"; }

}  // namespace Layout

AppLayout AppLayout::of(const std::string& home, const std::string& bundle,
                        const std::optional<std::string>& namedLogFolder) {
    AppLayout l;
    l.home = home;
    l.ownerStudio = Layout::ownerMarkerPresent(home);
    l.logDir = l.ownerStudio ? Layout::ownerLogFolder(home) : Layout::appLogFolder(home);
    // Without a named folder, owner mode parts these two logs: this one lies in the owner's
    // folder, the agent's in the application's. A named folder makes them the same file, while
    // `incidents` stays under `logDir`. The name must be absent rather than empty, since an empty
    // one would give "/hubtrail.log".
    l.watchLog = Layout::logFile(namedLogFolder.value_or(l.logDir));
    l.agentLog = Layout::logFile(namedLogFolder.value_or(Layout::appLogFolder(home)));
    l.incidents = Layout::incidents(l.logDir);
    l.store = Layout::store(home);
    l.usbSpecs = Layout::usbSpecs(home);
    l.controlCoreLog = Layout::controlCoreLog(home);
    l.bundle = bundle;
    l.agent = Layout::bundledAgent(bundle);
    l.tool = Layout::bundledTool(bundle);
    l.loggerBinary = l.ownerStudio ? Layout::ownerLogger(home) : l.agent;
    if (l.ownerStudio) l.statusPage = kStatusPage;
    return l;
}

}  // namespace roomtrace
