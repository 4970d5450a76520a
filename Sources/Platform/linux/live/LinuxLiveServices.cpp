// Installs this system's live services for the factories (LiveServices.hpp) before main runs.

#include "Platform/LiveServices.hpp"
#include "Platform/linux/live/LinuxLoginItems.hpp"
#include "Platform/linux/live/LinuxNotifier.hpp"
#include "Platform/linux/live/LinuxPowerEvents.hpp"
#include "Platform/linux/live/LinuxUsbHotplug.hpp"

namespace roomtrace {

namespace {

const LiveServices linuxServices{
    [] { return std::make_shared<LinuxUsbHotplugRegistry>(); },
    [] { return std::make_shared<LinuxPowerEvents>(); },
    [](const std::string& agentPath) { return std::make_shared<LinuxLoginItems>(agentPath); },
    [] { return std::make_shared<LinuxNotifier>(); },
};

const bool installed = [] {
    setLiveServices(&linuxServices);
    return true;
}();

}  // namespace

}  // namespace roomtrace

// Named on the link line of every program that links the live services, so that this file (and its
// installer) is always part of the program.
extern "C" {
extern const bool* const roomtrace_linux_live_services;
const bool* const roomtrace_linux_live_services = &roomtrace::installed;
}
