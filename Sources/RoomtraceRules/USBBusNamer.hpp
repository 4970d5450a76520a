#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "UsbRecords.hpp"

namespace roomtrace {

// The known USB devices of one recorder and the names of the docks and hubs seen on each bus. It makes
// the five presence fields of PRESENT, JOIN and LEAVE (name, location, bus label, vendor:product,
// registry id) that every writer of those events produces the same way. Values in, values out.
class USBBusNamer {
  public:
    struct Device {
        // The registry entry id; 0 when it cannot be read.
        std::uint64_t id = 0;
        std::string name;
        // Bus number in the top byte; 0 when absent.
        std::uint32_t location = 0;
        int vid = 0;
        int pid = 0;

        bool operator==(const Device&) const = default;
    };

    // Generic hub names that never name a bus.
    static constexpr std::array<std::string_view, 5> generic = {"USB2.0 Hub", "USB 2.0 Hub", "USB3.0 Hub",
                                                                "USB3.1 Hub", "USB 3.2 Hub"};

    // One registry entry as a device: named by its product string, else its registry name, else "";
    // numbers the entry does not report are 0. A device is never dropped for a missing property.
    static Device describe(const UsbDeviceEntry& entry);

    // Records the devices and returns their presence fields, sorted by location (stable). The bus labels
    // are made after recording, so a hub and the devices behind it that arrive together all see the hub.
    std::vector<std::vector<std::string>> added(const std::vector<Device>& devices);
    // The presence fields of the known devices among the ids, sorted by location, made while they are
    // still recorded (a leaving dock still names its bus); then forgets them. Unknown ids give nothing.
    std::vector<std::vector<std::string>> removed(const std::vector<std::uint64_t>& ids);
    // "bus<nn>", followed by the name of the first dock or hub on that bus, or by the name of the last one
    // seen there and "?" when none is attached now. Only the device's location is used.
    std::string busLabel(const Device& device);

    // The five presence fields of one device.
    std::vector<std::string> fields(const Device& device);

    const std::map<std::uint64_t, Device>& devices() const { return devices_; }
    const std::map<std::uint32_t, std::string>& dockForBus() const { return dockForBus_; }

  private:
    std::map<std::uint64_t, Device> devices_;
    std::map<std::uint32_t, std::string> dockForBus_;
};

}  // namespace roomtrace
