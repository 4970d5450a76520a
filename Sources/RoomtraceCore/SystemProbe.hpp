#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/ProcessTable.hpp"
#include "Platform/UsbRegistry.hpp"
#include "USBMap.hpp"

// Questions to the running system asked on every refresh: which processes run and since when, whether
// Logic Pro is open, which USB devices are attached and how they hang together. Each call reads afresh
// and never fails: whatever cannot be read is left out or takes its fallback.
namespace roomtrace::SystemProbe {

struct Process {
    std::int32_t pid = 0;
    // Full path of the process's executable.
    std::string path;
    // Seconds since 1970.
    double started = 0;

    bool operator==(const Process&) const = default;
};

// Every process whose path and start time can be read, in the order the system lists them. A program a
// long-running process starts in its own place may show a few calls late; a new process shows at once.
std::vector<Process> processes(const ProcessTable& table);

// The earliest start among the processes that are Logic Pro's main executable.
std::optional<double> logicStarted(const std::vector<Process>& processes);

// Whether some process runs exactly the executable at `path`.
bool running(std::string_view path, const std::vector<Process>& processes);

// The registry names of all USB devices, in registry order.
std::vector<std::string> usbDeviceNames(const UsbRegistry& registry);

// The USB tree; a device without a location is not on it.
USBMap usbMap(const UsbRegistry& registry);

// One registry entry as a device of the map; absent without a location.
std::optional<USBDevice> usbDevice(const UsbDeviceEntry& entry);

}  // namespace roomtrace::SystemProbe
