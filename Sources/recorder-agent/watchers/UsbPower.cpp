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

void UsbPower::write(std::vector<EventLine> lines) {
    for (auto& line : lines) log_.write(line.kind, std::move(line.fields));
}

void UsbPower::initialPass() { write(events_.present(usb_.devices())); }

void UsbPower::added(const std::vector<UsbDeviceEntry>& entries) { write(events_.added(entries)); }

void UsbPower::removed(const std::vector<std::uint64_t>& ids) { write(events_.removed(ids)); }

void UsbPower::power(PowerMessage message) {
    // Written straight to the file, so the line is on disk before the handler returns and the system is
    // allowed to sleep.
    if (auto line = UsbPowerEvents::power(message)) log_.write(line->kind, std::move(line->fields));
}

}  // namespace roomtrace::agent
