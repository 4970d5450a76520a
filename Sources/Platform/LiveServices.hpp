#pragma once

#include <functional>
#include <memory>
#include <string>

#include "Platform/LoginItems.hpp"
#include "Platform/Notifier.hpp"
#include "Platform/PowerEvents.hpp"
#include "Platform/UpdateFeed.hpp"
#include "Platform/UsbRegistry.hpp"

namespace roomtrace {

// Makers of this system's live services: USB hot-plug, sleep and wake, login items, notifications and
// the update feed. They need the event loop, the system and user buses and the desktop's notification
// library, so they live in the `PlatformLive` target, which installs them before main runs. Every program
// that watches links that target directly; a program that only asks (roomtrace-cli) does not, never
// loads those libraries, and its factories give the plain USB listing and the unavailable services.
struct LiveServices {
    std::function<std::shared_ptr<UsbRegistry>()> usbRegistry;
    std::function<std::shared_ptr<PowerEvents>()> powerEvents;
    std::function<std::shared_ptr<LoginItems>(const std::string& agentPath)> loginItems;
    std::function<std::shared_ptr<Notifier>()> notifier;
    std::function<std::shared_ptr<UpdateFeed>()> updateFeed;
};

// The installed makers, or null.
const LiveServices* liveServices();
void setLiveServices(const LiveServices* services);

}  // namespace roomtrace
