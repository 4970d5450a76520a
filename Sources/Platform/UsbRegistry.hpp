#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "UsbRecords.hpp"

namespace roomtrace {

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
