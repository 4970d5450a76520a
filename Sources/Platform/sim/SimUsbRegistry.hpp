#pragma once

#include <concepts>
#include <memory>

#include "Platform/OutsideNames.hpp"
#include "Platform/UsbRegistry.hpp"
#include "Platform/sim/SimSession.hpp"

namespace roomtrace {

// The USB devices of a simulated studio, in the order the studio file lists them and the script
// attaches them.
class SimUsbRegistry final : public UsbRegistry {
  public:
    // (A template, so that a braced list still chooses the constructor below.)
    template <std::convertible_to<std::shared_ptr<SimSession>> Session>
    explicit SimUsbRegistry(Session session) : session_(std::move(session)) {}
    // A studio of just these devices, without a script.
    explicit SimUsbRegistry(std::vector<UsbDeviceEntry> devices)
        : SimUsbRegistry(std::make_shared<SimSession>(studioOf(std::move(devices)))) {}

    std::vector<UsbDeviceEntry> devices() const override {
        return OutsideNames::cleaned(session_->usbDevices());
    }

    bool watch(Handlers handlers) override {
        if (context_) return true;
        context_ = simContext(session_->loop());
        if (!context_) return false;
        if (handlers.added)
            handlers.added = [added = std::move(handlers.added)](const std::vector<UsbDeviceEntry>& entries) {
                added(OutsideNames::cleaned(entries));
            };
        session_->watchUsb(context_, std::move(handlers));
        session_->startScript();
        return true;
    }

  private:
    static SimStudio studioOf(std::vector<UsbDeviceEntry> devices) {
        SimStudio studio;
        studio.usbDevices = std::move(devices);
        return studio;
    }

    std::shared_ptr<SimSession> session_;
    SimContext context_;
};

}  // namespace roomtrace
