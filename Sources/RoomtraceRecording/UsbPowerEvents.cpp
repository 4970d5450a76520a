/*
 * Turns device listings and power messages into event lines. The USB methods share the namer,
 * which knows the attached devices, and `listed_`, which decides whether a new device is written
 * as PRESENT or JOIN. `present` is meant to run once when watching starts, with `added` and
 * `removed` following the changes; the power methods keep no state.
 */
#include "UsbPowerEvents.hpp"

namespace roomtrace {

std::vector<EventLine> UsbPowerEvents::lines(std::string_view kind,
                                             std::vector<std::vector<std::string>> fieldLists) {
    std::vector<EventLine> out;
    out.reserve(fieldLists.size());
    for (auto& fields : fieldLists) out.push_back({std::string(kind), std::move(fields)});
    return out;
}

std::vector<EventLine> UsbPowerEvents::present(const std::vector<UsbDeviceEntry>& entries) {
    std::vector<USBBusNamer::Device> devices;
    for (const auto& entry : entries) devices.push_back(USBBusNamer::describe(entry));
    // Set even when the listing is empty, so the first device plugged in afterwards is a JOIN.
    listed_ = true;
    return lines(EventKind::present, namer_.added(devices));
}

std::vector<EventLine> UsbPowerEvents::added(const std::vector<UsbDeviceEntry>& entries) {
    std::vector<USBBusNamer::Device> devices;
    // If device 7 was in the listing and is then announced, it is dropped here; when nothing new
    // remains, no line is made.
    for (const auto& entry : entries)
        if (!namer_.devices().contains(entry.id)) devices.push_back(USBBusNamer::describe(entry));
    if (devices.empty()) return {};
    return lines(listed_ ? EventKind::join : EventKind::present, namer_.added(devices));
}

std::vector<EventLine> UsbPowerEvents::removed(const std::vector<std::uint64_t>& ids) {
    return lines(EventKind::leave, namer_.removed(ids));
}

// The switch has no default: a message without a case of its own falls through to no event, as
// `canSleep` does.
std::optional<EventLine> UsbPowerEvents::power(PowerMessage message) {
    switch (message) {
        case PowerMessage::canSleep:
            break;
        case PowerMessage::willSleep:
            return EventLine{std::string(EventKind::sleep), {}};
        case PowerMessage::willNotSleep:
            return EventLine{std::string(EventKind::noSleep), {}};
        case PowerMessage::hasPoweredOn:
            return EventLine{std::string(EventKind::wake), {}};
    }
    return std::nullopt;
}

std::string UsbPowerEvents::powerState(bool watching) {
    return watching ? "power-events on" : "power-events FAILED";
}

EventLine UsbPowerEvents::usbFailed() { return {std::string(EventKind::usbFailed), {"FAILED"}}; }

}  // namespace roomtrace
