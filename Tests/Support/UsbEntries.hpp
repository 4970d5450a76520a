#pragma once

// The tests' one way to build a USB device entry, beside `event({...})` (Support/Events.hpp): its facts
// named at the call, every fact left out absent, as a device that does not report it.
//
//     usbEntry({.id = 7, .name = "Keys", .locationId = 0x14110000})
//     usbEntry({.id = 9, .productName = "Hub", .vendorId = 0x05e3, .productId = 0x0626})
//
// `name` is the registry's name and the product's at once, as most devices give them; `registryName` or
// `productName` given as well wins over it for that one.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "UsbRecords.hpp"

namespace roomtrace::test {

// In the order of UsbDeviceEntry's own members, `name` first among the names.
struct UsbEntryParts {
    std::uint64_t id = 0;
    std::optional<std::string> name = {};
    std::optional<std::string> registryName = {};
    std::optional<std::string> productName = {};
    std::optional<std::string> vendorName = {};
    std::optional<std::string> serial = {};
    std::optional<int> vendorId = {};
    std::optional<int> productId = {};
    std::optional<std::uint32_t> locationId = {};
    std::optional<int> bcdUsb = {};
    std::optional<int> bcdDevice = {};
    std::optional<int> speed = {};
    std::optional<int> deviceClass = {};
    std::vector<UsbInterface> interfaces = {};
};

inline UsbDeviceEntry usbEntry(UsbEntryParts parts) {
    UsbDeviceEntry entry;
    entry.id = parts.id;
    entry.registryName = parts.registryName ? std::move(parts.registryName) : parts.name;
    entry.productName = parts.productName ? std::move(parts.productName) : std::move(parts.name);
    entry.vendorName = std::move(parts.vendorName);
    entry.serial = std::move(parts.serial);
    entry.vendorId = parts.vendorId;
    entry.productId = parts.productId;
    entry.locationId = parts.locationId;
    entry.bcdUsb = parts.bcdUsb;
    entry.bcdDevice = parts.bcdDevice;
    entry.speed = parts.speed;
    entry.deviceClass = parts.deviceClass;
    entry.interfaces = std::move(parts.interfaces);
    return entry;
}

}  // namespace roomtrace::test
