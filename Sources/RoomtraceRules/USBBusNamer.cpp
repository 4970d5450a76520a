/*
 * Turns USB devices that come and go into rows of text fields, each with a label for its bus.
 * Added devices are kept by id, because a removal brings only ids and its row is built from the
 * kept entry. The label carries the name of a dock or hub on the same bus, and that name is
 * remembered after the device has gone.
 */
#include "USBBusNamer.hpp"

#include <algorithm>
#include <cstdio>

namespace roomtrace {

namespace {

// The top byte of the location is the bus: 0x14200000 gives 0x14, shown as "bus14".
std::uint32_t busOf(std::uint32_t location) { return location >> 24; }

bool isGeneric(const std::string& name) {
    return std::find(USBBusNamer::generic.begin(), USBBusNamer::generic.end(), name) !=
           USBBusNamer::generic.end();
}

bool namesBus(const std::string& name) {
    return name.find("Dock") != std::string::npos || name.find("Hub") != std::string::npos;
}

void sortByLocation(std::vector<USBBusNamer::Device>& devices) {
    std::stable_sort(devices.begin(), devices.end(),
                     [](const auto& a, const auto& b) { return a.location < b.location; });
}

}  // namespace

// The product name wins over the registry name. A missing location becomes 0, which puts the
// device on bus 00.
USBBusNamer::Device USBBusNamer::describe(const UsbDeviceEntry& entry) {
    Device device;
    device.id = entry.id;
    device.name = entry.productName.value_or(entry.registryName.value_or(""));
    device.location = entry.locationId.value_or(0);
    device.vid = entry.vendorId.value_or(0);
    device.pid = entry.productId.value_or(0);
    return device;
}

// A trailing "?" marks a name that is only remembered, as no device now known on the bus supplies
// one.
std::string USBBusNamer::busLabel(const Device& device) {
    const std::uint32_t bus = busOf(device.location);
    char base[16];
    std::snprintf(base, sizeof base, "bus%02x", static_cast<unsigned>(bus));

    std::vector<Device> onBus;
    for (const auto& [id, known] : devices_)
        if (busOf(known.location) == bus) onBus.push_back(known);
    // With several docks or hubs on a bus, the one with the lowest location names it.
    sortByLocation(onBus);
    for (const auto& candidate : onBus) {
        if (isGeneric(candidate.name) || !namesBus(candidate.name)) continue;
        dockForBus_[bus] = candidate.name;
        return std::string(base) + " " + candidate.name;
    }
    if (auto remembered = dockForBus_.find(bus); remembered != dockForBus_.end())
        return std::string(base) + " " + remembered->second + "?";
    return base;
}

std::vector<std::string> USBBusNamer::fields(const Device& device) {
    char location[16], ids[32], id[24];
    std::snprintf(location, sizeof location, "0x%08x", static_cast<unsigned>(device.location));
    std::snprintf(ids, sizeof ids, "%04x:%04x", static_cast<unsigned>(device.vid),
                  static_cast<unsigned>(device.pid));
    std::snprintf(id, sizeof id, "0x%llx", static_cast<unsigned long long>(device.id));
    return {device.name, location, busLabel(device), ids, id};
}

std::vector<std::vector<std::string>> USBBusNamer::added(const std::vector<Device>& devices) {
    // The whole batch is stored before any row is made, so a device sorted ahead of its dock still
    // gets the dock's name.
    for (const auto& device : devices) devices_[device.id] = device;
    std::vector<Device> sorted = devices;
    sortByLocation(sorted);
    std::vector<std::vector<std::string>> lines;
    lines.reserve(sorted.size());
    for (const auto& device : sorted) lines.push_back(fields(device));
    return lines;
}

std::vector<std::vector<std::string>> USBBusNamer::removed(const std::vector<std::uint64_t>& ids) {
    std::vector<Device> found;
    for (auto id : ids)
        if (auto known = devices_.find(id); known != devices_.end()) found.push_back(known->second);
    sortByLocation(found);
    std::vector<std::vector<std::string>> lines;
    lines.reserve(found.size());
    for (const auto& device : found) lines.push_back(fields(device));
    // Erased only after all rows are built, so a dock leaving together with its devices still
    // labels them without the "?".
    for (const auto& device : found) devices_.erase(device.id);
    return lines;
}

}  // namespace roomtrace
