#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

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

// The USB devices attached to this computer. Implementations never throw: whatever cannot be read is
// left out or left absent.
class UsbRegistry {
  public:
    virtual ~UsbRegistry() = default;

    // Every attached device, in the registry's order.
    virtual std::vector<UsbDeviceEntry> devices() const = 0;

    // The registry names of the attached devices, in the registry's order: the `registryName` of each
    // entry of `devices()` that has one, which is what this default gives. The application asks for them
    // on every refresh, so an implementation may read only the names.
    virtual std::vector<std::string> deviceNames() const {
        std::vector<std::string> names;
        for (auto& entry : devices())
            if (entry.registryName) names.push_back(std::move(*entry.registryName));
        return names;
    }

    // Devices that arrived together, and the ids of devices that left together.
    struct Handlers {
        std::function<void(const std::vector<UsbDeviceEntry>&)> added;
        std::function<void(const std::vector<std::uint64_t>&)> removed;
    };

    // Starts hot-plug notifications, delivered on the thread that called watch (it must run a Qt event
    // loop). Returns false when no notification source can be made; then none will ever come. Call it
    // once; the notifications last as long as the registry object.
    virtual bool watch(Handlers /*handlers*/) { return false; }
};

}  // namespace roomtrace
