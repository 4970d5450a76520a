#pragma once

#include <memory>
#include <string>

#include "Platform/EventLoop.hpp"
#include "Platform/PowerEvents.hpp"

namespace roomtrace {

// Sleep and wake from systemd-logind. A delay inhibitor lock, taken at start and again after each wake,
// holds the sleep back until the will-sleep handler has returned; closing it is the acknowledgement.
// When the bus daemon restarts, or logind does, the registration and the lock are made again as soon as
// they answer; while the bus is gone no message can come, and nothing else changes.
class LinuxPowerEvents final : public PowerEvents {
  public:
    // `busAddress` is where logind answers; empty means the system bus. The bus is dispatched, and a lost
    // one sought again, on `loop`, which must outlive this.
    explicit LinuxPowerEvents(EventLoop& loop, std::string busAddress = {});
    ~LinuxPowerEvents() override;

    bool start(Handler handler) override;

  private:
    struct State;
    EventLoop& loop_;
    std::string busAddress_;
    std::unique_ptr<State> state_;
};

}  // namespace roomtrace
