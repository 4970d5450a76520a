#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace roomtrace {

// The one way work is timed: a clock, and work run on one thread's loop now, after a delay or again and
// again. The programs use the real loop (`QtEventLoop`); tests drive a manual one (`ManualEventLoop`)
// whose time moves only when they say, so that timing logic is tested without waiting for it.
class Scheduler {
  public:
    // Work that runs until its handle is destroyed: destroying it cancels what has not run yet.
    class Timer {
      public:
        virtual ~Timer() = default;
    };

    virtual ~Scheduler() = default;

    // Seconds since 1970, as the records of the programs stamp them.
    virtual double now() const = 0;
    // A clock that never goes back, for waits measured from a start.
    virtual std::chrono::steady_clock::time_point steadyNow() const = 0;

    // Runs `work` on the scheduler's thread (the main thread), after `delay`, in the order of the calls.
    // Any thread may call this; the work cannot be cancelled, so what it touches must outlive it or be
    // checked by it.
    virtual void post(std::function<void()> work,
                      std::chrono::milliseconds delay = std::chrono::milliseconds(0)) = 0;
    // Runs `work` once, `seconds` from now, unless the handle goes first. Call it on the scheduler's
    // thread.
    [[nodiscard]] virtual std::unique_ptr<Timer> later(double seconds, std::function<void()> work) = 0;
    // Runs `work` every `seconds`, the first time one interval from now, on whole multiples of the
    // interval from this call without drift, until the handle goes. Call it on the scheduler's thread.
    [[nodiscard]] virtual std::unique_ptr<Timer> every(double seconds, std::function<void()> work) = 0;

    // `seconds` as whole milliseconds, the resolution of every scheduler.
    static std::chrono::milliseconds milliseconds(double seconds) {
        return std::chrono::milliseconds(
            static_cast<long long>(seconds * 1000.0 + (seconds < 0 ? -0.5 : 0.5)));
    }
};

}  // namespace roomtrace
