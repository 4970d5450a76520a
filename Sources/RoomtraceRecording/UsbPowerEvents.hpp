#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Platform/PowerEvents.hpp"
#include "Platform/UsbRegistry.hpp"
#include "EventKinds.hpp"
#include "USBBusNamer.hpp"

namespace roomtrace {

// What the USB and power watches write, the same for the background agent and the in-process recorder:
// PRESENT for the devices attached when watching starts, JOIN and LEAVE for the ones that come and go,
// SLEEP, NOSLEEP and WAKE for the system's power messages. The writer stamps each line with the time.
class UsbPowerEvents {
  public:
    // PRESENT for every device attached now, sorted by location; from here on arrivals JOIN.
    std::vector<EventLine> present(const std::vector<UsbDeviceEntry>& entries);
    // The announced devices not known yet: PRESENT while the first listing is still to come, JOIN after
    // it. A device that arrived while watching started is in that listing already, and its announcement,
    // delivered once the loop runs, must not report it a second time.
    std::vector<EventLine> added(const std::vector<UsbDeviceEntry>& entries);
    // LEAVE for the known devices among the ids; unknown ids give nothing.
    std::vector<EventLine> removed(const std::vector<std::uint64_t>& ids);

    // The event of a power message; none for a question the system asks (it is allowed on return).
    static std::optional<EventLine> power(PowerMessage message);
    // The START field that says whether power messages will come.
    static std::string powerState(bool watching);
    // The one event when USB cannot be watched at all.
    static EventLine usbFailed();

    const USBBusNamer& namer() const { return namer_; }

  private:
    std::vector<EventLine> lines(std::string_view kind, std::vector<std::vector<std::string>> fieldLists);

    USBBusNamer namer_;
    bool listed_ = false;
};

}  // namespace roomtrace
