#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/EventLoop.hpp"
#include "Platform/linux/LinuxUsbRegistry.hpp"

namespace roomtrace {

// The USB registry with hot-plug: udev's announcements of USB devices (subsystem usb, type usb_device),
// read from the monitor's socket through the event loop's readable watch, on the thread that called watch.
// Without udev running there is no announcement to read, and watch says so.
//
// Kept apart from the plain registry so that a program that only lists devices does not load the event
// loop's libraries.
class LinuxUsbHotplugRegistry final : public LinuxUsbRegistry {
  public:
    // `loop` must outlive the registry.
    explicit LinuxUsbHotplugRegistry(EventLoop& loop, std::filesystem::path root = "/sys",
                                     std::filesystem::path udevControl = "/run/udev/control");
    ~LinuxUsbHotplugRegistry() override;

    bool watch(Handlers handlers) override;

  private:
    struct Monitor;
    EventLoop& loop_;
    std::filesystem::path udevControl_;
    std::unique_ptr<Monitor> monitor_;
};

namespace linuxusb {

// A device arriving (with its entry) or leaving (only its id is known then).
struct UsbChange {
    bool added = false;
    UsbDeviceEntry entry;

    bool operator==(const UsbChange&) const = default;
};

// What one udev announcement means for the registry, given its properties (ACTION, DEVPATH, BUSNUM,
// DEVNUM, PRODUCT, TYPE, ID_...) and the registry's listing read after it arrived. The id is bus number
// << 32 | device number, as the listing has it. An arriving device takes its entry from the listing;
// when the listing no longer has it, the entry is made from the announcement alone. Absent for root
// hubs, interfaces, other actions and announcements without a bus and device number.
std::optional<UsbChange> changeFromUevent(const std::map<std::string, std::string>& properties,
                                          const std::vector<UsbDeviceEntry>& listing);

}  // namespace linuxusb

}  // namespace roomtrace
