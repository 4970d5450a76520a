#pragma once

#include <functional>

namespace roomtrace {

// The system's sleep and wake messages, as the recorders need them.
enum class PowerMessage {
    // The system asks whether it may sleep. Answered yes when the handler returns.
    canSleep,
    // The system is about to sleep. The sleep waits until the handler returns, so whatever the handler
    // writes is on disk before the machine sleeps.
    willSleep,
    // A sleep that was announced did not happen.
    willNotSleep,
    // The system woke up.
    hasPoweredOn,
};

// Sleep and wake notifications. Some systems never send some messages (Linux has no can-sleep question
// and no will-not-sleep message); the handler simply never sees them.
class PowerEvents {
  public:
    using Handler = std::function<void(PowerMessage)>;

    virtual ~PowerEvents() = default;

    // Registers for power messages, delivered to the handler on the thread that called start (it must
    // run a Qt event loop). A message that asks for an answer is acknowledged when the handler returns.
    // Returns false when the registration failed; then no message will ever come. Call it once.
    virtual bool start(Handler handler) = 0;
};

}  // namespace roomtrace
