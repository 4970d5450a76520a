#include "SystemProbe.hpp"

#include <algorithm>

#include "ProcScan.hpp"

namespace roomtrace::SystemProbe {

namespace {

constexpr int hubDeviceClass = 9;

// Interface class * 256 + subclass, each kind once, ascending.
std::vector<int> interfaceCodes(const std::vector<UsbInterface>& interfaces) {
    std::vector<int> codes;
    for (const auto& interface : interfaces)
        codes.push_back(interface.interfaceClass * 256 + interface.interfaceSubclass.value_or(0));
    std::sort(codes.begin(), codes.end());
    codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
    return codes;
}

}  // namespace

std::vector<Process> processes(const ProcessTable& table) {
    // Asked on every refresh: what did not change since the last one is not read again (a program that
    // a long-running process starts in its own place shows a few refreshes later; a new process at once).
    std::vector<Process> list;
    auto entries = table.listing([](std::string_view, std::string_view) { return false; }, true);
    list.reserve(entries.size());
    for (auto& entry : entries)
        if (!entry.path.empty()) list.push_back({entry.pid, std::move(entry.path), entry.info.startTime});
    return list;
}

std::optional<double> logicStarted(const std::vector<Process>& processes) {
    std::optional<double> earliest;
    for (const auto& process : processes)
        if (process.path.ends_with(ProcScan::logicProSuffix) && (!earliest || process.started < *earliest))
            earliest = process.started;
    return earliest;
}

bool running(std::string_view path, const std::vector<Process>& processes) {
    return std::any_of(processes.begin(), processes.end(), [&](const Process& p) { return p.path == path; });
}

std::vector<std::string> usbDeviceNames(const UsbRegistry& registry) { return registry.deviceNames(); }

std::optional<USBDevice> usbDevice(const UsbDeviceEntry& entry) {
    if (!entry.locationId) return std::nullopt;
    // A device without a product string still needs a title a reader can tell apart from its neighbours.
    std::string name = entry.productName.value_or(entry.registryName.value_or(
        USBDevice::fallbackName(entry.vendorId.value_or(0), entry.productId.value_or(0))));
    bool isHub = entry.deviceClass == hubDeviceClass || USBDevice::looksLikeHub(name, {});
    return USBDevice::make(std::move(name), entry.vendorId.value_or(0), entry.productId.value_or(0),
                           entry.serial, entry.bcdUsb.value_or(0), entry.speed.value_or(-1),
                           *entry.locationId, isHub, entry.vendorName.value_or(""),
                           interfaceCodes(entry.interfaces), entry.bcdDevice.value_or(0));
}

USBMap usbMap(const UsbRegistry& registry) {
    std::vector<USBDevice> devices;
    for (const auto& entry : registry.devices())
        if (auto device = usbDevice(entry)) devices.push_back(std::move(*device));
    return USBMap(std::move(devices));
}

}  // namespace roomtrace::SystemProbe
