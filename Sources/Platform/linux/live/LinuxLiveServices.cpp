/*
 * Fills a table of factories, so a service is built when its entry is called, and each call makes
 * a new one.
 */
#include "Platform/linux/live/LinuxLiveServices.hpp"

#include "Platform/linux/live/LinuxLoginItems.hpp"
#include "Platform/linux/live/LinuxNotifier.hpp"
#include "Platform/linux/live/LinuxPowerEvents.hpp"
#include "Platform/linux/live/LinuxUsbHotplug.hpp"

namespace roomtrace {

LiveServices linuxLiveServices(EventLoop& loop) {
    LiveServices live;
    live.usbRegistry = [&loop] { return std::make_shared<LinuxUsbHotplugRegistry>(loop); };
    live.powerEvents = [&loop] { return std::make_shared<LinuxPowerEvents>(loop); };
    // The path arrives with the call, so the caller chooses which agent the login items are for.
    live.loginItems = [&loop](const std::string& agentPath) {
        return std::make_shared<LinuxLoginItems>(loop, agentPath);
    };
    live.notifier = [] { return std::make_shared<LinuxNotifier>(); };
    return live;
}

}  // namespace roomtrace
