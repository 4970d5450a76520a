#include "watchers/UsbPower.hpp"

namespace roomtrace::agent {

UsbPower::UsbPower(Log& log, UsbRegistry& usb, PowerEvents& power) : log_(log), usb_(usb), power_(power) {}

bool UsbPower::watchUsb() {
    return usb_.watch({[this](const std::vector<UsbDeviceEntry>& entries) { added(entries); },
                       [this](const std::vector<std::uint64_t>& ids) { removed(ids); }});
}

bool UsbPower::watchPower() {
    return power_.start([this](PowerMessage message) { power(message); });
}

void UsbPower::initialPass() {
    std::vector<USBBusNamer::Device> devices;
    for (const auto& entry : usb_.devices()) devices.push_back(USBBusNamer::describe(entry));
    for (auto& fields : namer_.added(devices)) {
        fields.insert(fields.begin(), "PRESENT");
        log_.write(fields);
    }
    initialDone_ = true;
}

void UsbPower::added(const std::vector<UsbDeviceEntry>& entries) {
    // A device that arrived while the agent started is in the initial pass already: it is PRESENT, and its
    // notification, delivered once the loop runs, must not report it a second time as a JOIN.
    std::vector<USBBusNamer::Device> devices;
    for (const auto& entry : entries)
        if (!namer_.devices().contains(entry.id)) devices.push_back(USBBusNamer::describe(entry));
    if (devices.empty()) return;
    for (auto& fields : namer_.added(devices)) {
        fields.insert(fields.begin(), initialDone_ ? "JOIN" : "PRESENT");
        log_.write(fields);
    }
}

void UsbPower::removed(const std::vector<std::uint64_t>& ids) {
    for (auto& fields : namer_.removed(ids)) {
        fields.insert(fields.begin(), "LEAVE");
        log_.write(fields);
    }
}

void UsbPower::power(PowerMessage message) {
    switch (message) {
        case PowerMessage::canSleep:
            break;
        // Written straight to the file, so the line is on disk before the handler returns and the system
        // is allowed to sleep.
        case PowerMessage::willSleep:
            log_.write({"SLEEP"});
            break;
        case PowerMessage::willNotSleep:
            log_.write({"NOSLEEP"});
            break;
        case PowerMessage::hasPoweredOn:
            log_.write({"WAKE"});
            break;
    }
}

}  // namespace roomtrace::agent
