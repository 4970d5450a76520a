#pragma once

#include <filesystem>

#include "Platform/UsbRegistry.hpp"

namespace roomtrace {

// USB devices as the kernel shows them under <root>/bus/usb/devices.
class LinuxUsbRegistry final : public UsbRegistry {
  public:
    explicit LinuxUsbRegistry(std::filesystem::path root = "/sys");

    std::vector<UsbDeviceEntry> devices() const override;

  private:
    std::filesystem::path root_;
};

namespace linuxusb {

// "2.10" (the kernel's `version` text) -> 0x0210.
std::optional<int> bcdFromVersion(std::string_view text);
// The kernel's speed in Mbps ("480") -> the speed code (2).
std::optional<int> speedCode(std::string_view text);
// Bus number and the port path "1.4.2" -> the location id; absent when a port does not fit in 4 bits,
// the path is deeper than six tiers or is not a list of ports.
std::optional<std::uint32_t> locationId(std::uint64_t bus, std::string_view devpath);

}  // namespace linuxusb

}  // namespace roomtrace
