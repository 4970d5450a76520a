#pragma once

#include <filesystem>
#include <vector>

#include "Platform/UsbRegistry.hpp"

namespace roomtrace {

// USB devices as the kernel shows them under <root>/bus/usb/devices.
//
// Locations. The kernel splits one xHCI host controller into two buses: a USB 2 root hub and a
// SuperSpeed root hub, each with its own port numbers. The location of a device names the physical
// controller and the physical connector instead, so that what a port once did is remembered whichever
// half a device comes up on:
// - the controller (bits 24-31) is the lowest bus number of the root hubs that share a parent device
//   (the controller's PCI function); a bus whose root hub has no such partner keeps its own number;
// - a port of the USB 2 root hub keeps its number;
// - a SuperSpeed root port is numbered as the USB 2 port its `peer` link names (the same connector).
//   Only a USB 3 hub enumerates on both halves of one connector at once; its SuperSpeed half, and a
//   SuperSpeed port without a peer, take the number after the USB 2 root hub's last port plus the
//   SuperSpeed port's own number, so that no two devices share a location;
// - each port is one 4-bit group, tier 1 in bits 20-23 down to tier 6 in bits 0-3. A port of 16 or
//   more (hub descriptors allow 255) takes three groups: a 0 group, which no real port can be, then
//   the port number in the next two groups, high digit first (root port 17 on controller 1 is
//   0x01011000, a device on port 3 of the hub there 0x01011300). A path that does not fit in six
//   groups has no location.
class LinuxUsbRegistry : public UsbRegistry {
  public:
    explicit LinuxUsbRegistry(std::filesystem::path root = "/sys");

    std::vector<UsbDeviceEntry> devices() const override;
    // The product names alone: one read per device where a whole entry takes a dozen.
    std::vector<std::string> deviceNames() const override;

  private:
    std::filesystem::path root_;
};

namespace linuxusb {

// "2.10" (the kernel's `version` text) -> 0x0210.
std::optional<int> bcdFromVersion(std::string_view text);
// The kernel's speed in Mbps ("480") -> the speed code (2).
std::optional<int> speedCode(std::string_view text);
// The port path "1.4.2" as numbers; absent unless it is a list of ports from 1 to 255.
std::optional<std::vector<unsigned>> portPath(std::string_view devpath);
// Controller number and ports (1 to 255 each) -> the location id, encoded as described above; absent when
// the controller does not fit in 8 bits or the ports do not fit in six groups.
std::optional<std::uint32_t> locationId(std::uint64_t controller, const std::vector<unsigned>& ports);
// The same for a bus number and a port path such as "1.4.2".
std::optional<std::uint32_t> locationId(std::uint64_t bus, std::string_view devpath);

// What a device's own descriptor (the first 18 bytes of its `descriptors` file) says.
struct DeviceDescriptor {
    int bcdUsb = 0;
    int deviceClass = 0;
    int vendor = 0;
    int product = 0;
    int bcdDevice = 0;
    // Whether the device has these strings at all.
    bool hasManufacturer = false;
    bool hasProduct = false;
    bool hasSerial = false;

    bool operator==(const DeviceDescriptor&) const = default;
};
// Absent unless the text begins with a device descriptor.
std::optional<DeviceDescriptor> deviceDescriptor(std::string_view raw);
// Interface `number` of the configuration whose value is `configuration`, as its alternate setting 0 (or,
// without one, its first) declares it, in the whole `descriptors` file; absent when it is not there.
std::optional<UsbInterface> interfaceDescriptor(std::string_view raw, int configuration, int number);

}  // namespace linuxusb

}  // namespace roomtrace
