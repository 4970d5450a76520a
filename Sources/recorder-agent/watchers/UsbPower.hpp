#pragma once

#include "Log.hpp"
#include "Platform/PowerEvents.hpp"
#include "Platform/UsbRegistry.hpp"
#include "UsbPowerEvents.hpp"

namespace roomtrace::agent {

// USB devices present at start (PRESENT), joining (JOIN) and leaving (LEAVE), and the system's sleep and
// wake (SLEEP, NOSLEEP, WAKE).
class UsbPower {
  public:
    UsbPower(Log& log, UsbRegistry& usb, PowerEvents& power);

    // Arms the hot-plug notifications; nothing is written until the initial pass.
    bool watchUsb();
    // Registers for power messages; false when none will come.
    bool watchPower();
    // PRESENT for every device attached now, sorted by location; the end of start-up.
    void initialPass();

    void added(const std::vector<UsbDeviceEntry>& entries);
    void removed(const std::vector<std::uint64_t>& ids);
    void power(PowerMessage message);

  private:
    void write(std::vector<EventLine> lines);

    Log& log_;
    UsbRegistry& usb_;
    PowerEvents& power_;
    UsbPowerEvents events_;
};

}  // namespace roomtrace::agent
