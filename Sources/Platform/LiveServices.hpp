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
// the update feed. They need the event loop and the system and user buses (the update feed the network
// library), so they live in targets of their own (`PlatformLive`, `PlatformUpdateFeed`) whose makers a
// program's main puts here, handing them its event loop, when it links them. A program that only asks
// (roomtrace-cli) leaves them empty, never loads those libraries, and gets the plain USB listing and the
// unavailable services.
struct LiveServices {
    std::function<std::shared_ptr<UsbRegistry>()> usbRegistry;
    std::function<std::shared_ptr<PowerEvents>()> powerEvents;
    std::function<std::shared_ptr<LoginItems>(const std::string& agentPath)> loginItems;
    std::function<std::shared_ptr<Notifier>()> notifier;
    std::function<std::shared_ptr<UpdateFeed>()> updateFeed;
};

}  // namespace roomtrace
