#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// What the USB registry gives, as plain values: the rules that name devices and buses read these without
// seeing the registry itself.
namespace roomtrace {

// One interface of a USB device, as its descriptor declares it.
struct UsbInterface {
    int interfaceClass = 0;
    std::optional<int> interfaceSubclass;

    bool operator==(const UsbInterface&) const = default;
};

// One attached USB device (never a controller's root hub). Every fact the device or the system may fail
// to report is optional, so the logic above applies its own fallback.
struct UsbDeviceEntry {
    // Stable while the device stays attached: bus number << 32 | device number.
    std::uint64_t id = 0;
    // The name the system's device registry gives the entry; absent when it has none.
    std::optional<std::string> registryName;
    std::optional<std::string> productName;
    std::optional<std::string> vendorName;
    std::optional<std::string> serial;
    std::optional<int> vendorId;
    std::optional<int> productId;
    // Bus number in bits 24-31, then one 4-bit port number per hub tier from bits 20-23 down.
    std::optional<std::uint32_t> locationId;
    std::optional<int> bcdUsb;
    std::optional<int> bcdDevice;
    // 0 low, 1 full, 2 high, 3 to 5 the SuperSpeed rates.
    std::optional<int> speed;
    std::optional<int> deviceClass;
    std::vector<UsbInterface> interfaces;

    bool operator==(const UsbDeviceEntry&) const = default;
};

}  // namespace roomtrace
