#include "Platform/linux/live/LinuxLiveServices.hpp"

#include "Platform/linux/live/LinuxLoginItems.hpp"
#include "Platform/linux/live/LinuxNotifier.hpp"
#include "Platform/linux/live/LinuxPowerEvents.hpp"
#include "Platform/linux/live/LinuxUsbHotplug.hpp"

namespace roomtrace {

LiveServices linuxLiveServices() {
    LiveServices live;
    live.usbRegistry = [] { return std::make_shared<LinuxUsbHotplugRegistry>(); };
    live.powerEvents = [] { return std::make_shared<LinuxPowerEvents>(); };
    live.loginItems = [](const std::string& agentPath) {
        return std::make_shared<LinuxLoginItems>(agentPath);
    };
    live.notifier = [] { return std::make_shared<LinuxNotifier>(); };
    return live;
}

}  // namespace roomtrace
