#pragma once

#include <optional>
#include <string>

// Where the tray application's files live and whether it runs in owner mode. Each value is worked out
// the first time anything asks for it and then stays the same for the life of the process, so adding or
// removing the legacy login-agent file takes effect at the next start. Nothing here creates a file.
namespace roomtrace::Paths {

// HOME, else the account's home folder: the same rule as the agent and the command-line tool, so one
// user's three programs agree on one store and one log.
const std::string& home();
// The earlier logger's login-agent file is present (a folder there counts as well).
bool ownerStudio();
const std::string& logDir();
const std::string& watchLog();
const std::string& incidents();
const std::string& store();
const std::string& usbSpecs();
const std::string& controlCoreLog();
// The program whose running process makes the Recorder card good.
const std::string& loggerBinary();
// The owner's status page; absent outside owner mode.
const std::optional<std::string>& statusPage();
// The application bundle this program runs from (the folder two levels above its executable's folder).
const std::string& bundle();
// The command-line tool inside the bundle.
const std::string& tool();

// The values for a given home folder, bundle and owner mode; the accessors above are these for this
// process.
struct Layout {
    std::string home;
    bool ownerStudio = false;
    std::string logDir;
    std::string watchLog;
    std::string incidents;
    std::string store;
    std::string usbSpecs;
    std::string controlCoreLog;
    std::string loggerBinary;
    std::optional<std::string> statusPage;
    std::string bundle;
    std::string tool;

    bool operator==(const Layout&) const = default;
};

// Owner mode is read from `home` (the legacy login-agent file's existence).
Layout layout(const std::string& home, const std::string& bundle);
// The legacy login-agent file whose presence means owner mode.
std::string ownerMarker(const std::string& home);

}  // namespace roomtrace::Paths
