#pragma once

// A Qt application for one simulated-studio test, and a way to run its event loop until something
// has happened.

#include <QCoreApplication>
#include <chrono>
#include <functional>

#include "Support/Wait.hpp"

namespace roomtrace::test {

class SimTestLoop {
  public:
    SimTestLoop() : app_(argc_, argv_) {}

    // Runs the event loop until `done` is true or `limit` has passed; returns `done()`.
    bool runUntil(const std::function<bool()>& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        return waitUntil(done, limit, [] {
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
        });
    }
    // Runs the event loop for a while.
    void runFor(std::chrono::milliseconds time) {
        runUntil([] { return false; }, time);
    }

  private:
    int argc_ = 1;
    char name_[8] = "test";
    char* argv_[2] = {name_, nullptr};
    QCoreApplication app_;
};

}  // namespace roomtrace::test
