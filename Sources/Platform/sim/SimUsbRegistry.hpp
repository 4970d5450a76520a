#pragma once

#include "Platform/UsbRegistry.hpp"
#include "Platform/sim/SimStudio.hpp"

namespace roomtrace {

// The USB devices of a simulated studio, in the order the studio file lists them.
class SimUsbRegistry final : public UsbRegistry {
  public:
    explicit SimUsbRegistry(std::vector<UsbDeviceEntry> devices) : devices_(std::move(devices)) {}

    std::vector<UsbDeviceEntry> devices() const override { return devices_; }

  private:
    std::vector<UsbDeviceEntry> devices_;
};

}  // namespace roomtrace
