#pragma once

// A Qt application for one simulated-studio test, and a way to run its event loop until something
// has happened.

#include <chrono>
#include <functional>

#include "Support/QtApp.hpp"
#include "Support/Wait.hpp"

namespace roomtrace::test {

class SimTestLoop {
  public:
    // Runs the event loop until `done` is true or `limit` has passed; returns `done()`.
    bool runUntil(const std::function<bool()>& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        return waitWithEvents(done, limit);
    }
    // Runs the event loop for a while.
    void runFor(std::chrono::milliseconds time) { runEvents(time); }

  private:
    QtApp app_;
};

}  // namespace roomtrace::test
