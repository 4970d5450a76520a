#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/EventLoop.hpp"

namespace roomtrace::agent {

// Where every watcher writes its observations: one line per call, the first part the keyword, the others
// the fields in order. Used on the main thread only.
class Log {
  public:
    virtual ~Log() = default;
    virtual void write(const std::vector<std::string>& parts) = 0;
    // One line of `kind` with its fields.
    void write(std::string_view kind, std::vector<std::string> fields) {
        fields.insert(fields.begin(), std::string(kind));
        write(fields);
    }
};

// The agent's clock and main loop as the watchers see them: the event loop's scheduler, whose repeating
// timers run for as long as the agent does. Tests hand a manual loop, so that they drive the watchers'
// timing by hand. Everything runs on the main thread except `post`, which any thread may call.
class Runtime {
  public:
    explicit Runtime(EventLoop& loop) : loop_(loop) {}
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Seconds since 1970.
    double now() const { return loop_.now(); }
    // Runs `work` once on the main thread, `seconds` from now.
    void later(double seconds, std::function<void()> work) {
        loop_.post(std::move(work), Scheduler::milliseconds(seconds));
    }
    // Runs `work` on the main thread every `seconds`, the first time one interval from now, until the
    // handle goes: the watcher that uses a timer keeps it, so none outlives the work it calls.
    [[nodiscard]] std::unique_ptr<Scheduler::Timer> every(double seconds, std::function<void()> work) {
        return loop_.every(seconds, std::move(work));
    }
    // Hands `work` to the main thread from any thread, keeping the order of the calls.
    void post(std::function<void()> work) { loop_.post(std::move(work)); }

    EventLoop& loop() const { return loop_; }

  private:
    EventLoop& loop_;
};

}  // namespace roomtrace::agent
