#pragma once

#include <memory>

#include "Platform/PowerEvents.hpp"
#include "Platform/sim/SimSession.hpp"

namespace roomtrace {

// The sleep and wake messages of a simulated studio's script. Registration fails when the studio
// says power messages are unavailable.
class SimPowerEvents final : public PowerEvents {
  public:
    explicit SimPowerEvents(std::shared_ptr<SimSession> session) : session_(std::move(session)) {}

    bool start(Handler handler) override {
        if (started_) return false;
        started_ = true;
        context_ = simContext(session_->loop());
        bool ok = session_->watchPower(context_, std::move(handler));
        session_->startScript();
        return ok;
    }

  private:
    std::shared_ptr<SimSession> session_;
    SimContext context_;
    bool started_ = false;
};

}  // namespace roomtrace
