#pragma once

#include <mutex>
#include <vector>

#include "Platform/PowerEvents.hpp"
#include "Platform/UsbRegistry.hpp"

namespace roomtrace::test {

// A USB tree the test changes between looks (from any thread), and the hot-plug handlers it hands its
// arrivals and departures to.
class FakeUsb : public UsbRegistry {
  public:
    // Whether `watch` succeeds.
    bool canWatch = true;
    Handlers handlers;

    std::vector<UsbDeviceEntry> devices() const override {
        std::lock_guard guard(lock_);
        return list_;
    }
    void set(std::vector<UsbDeviceEntry> devices) {
        std::lock_guard guard(lock_);
        list_ = std::move(devices);
    }
    bool watch(Handlers h) override {
        if (!canWatch) return false;
        handlers = std::move(h);
        return true;
    }

  private:
    mutable std::mutex lock_;
    std::vector<UsbDeviceEntry> list_;
};

// Sleep and wake as the test sends them through `handler`.
class FakePower : public PowerEvents {
  public:
    // Whether `start` succeeds.
    bool ok = true;
    Handler handler;

    bool start(Handler h) override {
        handler = std::move(h);
        return ok;
    }
};

}  // namespace roomtrace::test
