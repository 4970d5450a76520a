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

// Makers of this system's live services: USB hot-plug, sleep and wake, login items and notifications.
// They need the event loop and the system and user buses, so they live in the `PlatformLive` target,
// which installs them before main runs. Every program that watches links that target directly; a
// program that only asks (roomtrace-cli) does not, never loads those libraries, and its factories give
// the plain USB listing and the unavailable services.
struct LiveServices {
    std::function<std::shared_ptr<UsbRegistry>()> usbRegistry;
    std::function<std::shared_ptr<PowerEvents>()> powerEvents;
    std::function<std::shared_ptr<LoginItems>(const std::string& agentPath)> loginItems;
    std::function<std::shared_ptr<Notifier>()> notifier;
};

// The installed makers, or null.
const LiveServices* liveServices();
void setLiveServices(const LiveServices* services);

// The maker of this system's update feed, installed the same way by the `PlatformUpdateFeed` target. Only
// the application checks for updates, so only it links that target and the network library it needs;
// the agent stays without. Null when not installed (the factory then gives the unavailable feed).
using UpdateFeedMaker = std::shared_ptr<UpdateFeed> (*)();
UpdateFeedMaker updateFeedMaker();
void setUpdateFeedMaker(UpdateFeedMaker maker);

}  // namespace roomtrace
