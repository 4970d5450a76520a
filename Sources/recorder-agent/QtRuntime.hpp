#pragma once

#include <QObject>

#include "Log.hpp"
#include "Platform/qt/CallPort.hpp"

namespace roomtrace::agent {

// The agent's main loop: Qt Core timers on the main thread, and queued calls to reach it from the MIDI
// system's and the child process's threads.
class QtRuntime : public Runtime {
  public:
    explicit QtRuntime(QObject* owner) : owner_(owner), port_(new CallPort(owner)) {}

    double now() const override;
    void later(double seconds, std::function<void()> work) override;
    void every(double seconds, std::function<void()> work) override;
    void post(std::function<void()> work) override;

  private:
    QObject* owner_;
    CallPort* port_;  // owned by `owner_`
};

}  // namespace roomtrace::agent
