#include "Paths.hpp"

#include <filesystem>
#include <system_error>

#include "Rules/ProcScan.hpp"

namespace roomtrace::Paths {

namespace {
// The maker's developer folder below the home folder, where the earlier logger is built and run from.
constexpr const char* kDeveloperFolder = "Developer";
constexpr const char* kStatusPage = "http://127.0.0.1:8797/";

std::string thisBundle() {
    std::error_code error;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || exe.empty()) return {};
    // <bundle>/Contents/MacOS/<program>
    return exe.parent_path().parent_path().parent_path().string();
}

// Function-local statics are initialised once even when several threads ask first at the same moment.
const Layout& current() {
    static const Layout value = layout(ProcScan::homeFolder(), thisBundle());
    return value;
}
}  // namespace

std::string ownerMarker(const std::string& home) {
    return home + "/Library/LaunchAgents/com.vantrel.hubtrail.plist";
}

Layout layout(const std::string& home, const std::string& bundle) {
    Layout l;
    l.home = home;
    std::error_code error;
    // Only existence counts (a link counts by what it points to); the file is never read.
    l.ownerStudio = std::filesystem::exists(std::filesystem::status(ownerMarker(home), error));
    l.logDir = home + (l.ownerStudio ? "/Library/Logs/hubtrail" : "/Library/Logs/Stagewarden");
    l.watchLog = l.logDir + "/hubtrail.log";
    l.incidents = l.logDir + "/incidents";
    l.store = home + "/Library/Application Support/Roomtrace/events.sqlite";
    l.usbSpecs = home + "/Library/Application Support/Roomtrace/usb-specs.json";
    l.controlCoreLog = home + "/Library/Logs/Nektar/ControlCore/ControlCore.log";
    l.loggerBinary = l.ownerStudio ? home + "/" + kDeveloperFolder + "/hubtrail/bin/hubtrail"
                                   : bundle + "/Contents/MacOS/stagewarden-recorder";
    if (l.ownerStudio) l.statusPage = kStatusPage;
    l.bundle = bundle;
    l.tool = bundle + "/Contents/MacOS/roomtrace-cli";
    return l;
}

const std::string& home() { return current().home; }
bool ownerStudio() { return current().ownerStudio; }
const std::string& logDir() { return current().logDir; }
const std::string& watchLog() { return current().watchLog; }
const std::string& incidents() { return current().incidents; }
const std::string& store() { return current().store; }
const std::string& usbSpecs() { return current().usbSpecs; }
const std::string& controlCoreLog() { return current().controlCoreLog; }
const std::string& loggerBinary() { return current().loggerBinary; }
const std::optional<std::string>& statusPage() { return current().statusPage; }
const std::string& bundle() { return current().bundle; }
const std::string& tool() { return current().tool; }

}  // namespace roomtrace::Paths
