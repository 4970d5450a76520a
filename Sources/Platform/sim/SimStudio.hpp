#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Platform/ProcessTable.hpp"
#include "Platform/UsbRegistry.hpp"

namespace roomtrace {

// One process of the simulated studio.
struct SimProcess {
    std::int32_t pid = 0;
    std::optional<ProcessInfo> info;
    std::optional<std::string> path;
    std::optional<std::vector<std::string>> arguments;
    std::optional<double> cpuShare;

    bool operator==(const SimProcess&) const = default;
};

// The simulated studio: what a studio file (Docs/sim-studio.md) says is attached and running.
struct SimStudio {
    std::vector<UsbDeviceEntry> usbDevices;
    std::vector<SimProcess> processes;
    std::optional<CpuTicks> cpuTicks;
    std::optional<int> memoryAvailablePercent;
    std::optional<double> loadAverage;

    bool operator==(const SimStudio&) const = default;

    // The studio of a JSON text. Text that is not JSON gives an empty studio; a value of the wrong kind
    // counts as absent, and a list entry without its required key is left out.
    static SimStudio parse(const std::string& text);
    // The studio of a file; a file that cannot be read gives an empty studio.
    static SimStudio load(const std::filesystem::path& file);
};

}  // namespace roomtrace
