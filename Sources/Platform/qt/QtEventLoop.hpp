#pragma once

#include <mutex>

#include "Platform/EventLoop.hpp"

namespace roomtrace {

class CallPort;

// Qt's event loop for the platform layer: receivers are QObjects on their thread, posts are queued calls
// and single-shot timers, timers are precise QTimers, watched descriptors are socket notifiers, children
// are QProcesses. A program's main makes one and hands it to its platform services; the main thread it
// schedules on is the application object's.
class QtEventLoop final : public EventLoop {
  public:
    QtEventLoop() = default;
    ~QtEventLoop() override;
    QtEventLoop(const QtEventLoop&) = delete;
    QtEventLoop& operator=(const QtEventLoop&) = delete;

    double now() const override;
    std::chrono::steady_clock::time_point steadyNow() const override;
    void post(std::function<void()> work,
              std::chrono::milliseconds delay = std::chrono::milliseconds(0)) override;
    std::unique_ptr<Timer> later(double seconds, std::function<void()> work) override;
    std::unique_ptr<Timer> every(double seconds, std::function<void()> work) override;

    std::shared_ptr<Receiver> receiver() override;
    std::shared_ptr<Receiver> mainReceiver() override;
    void post(const std::shared_ptr<Receiver>& receiver, std::function<void()> call,
              std::chrono::milliseconds delay) override;
    std::unique_ptr<Handle> watchReadable(int fd, std::function<void()> readable) override;
    std::unique_ptr<ChildStream> startChild(const CommandLine& command,
                                            ChildStream::Handlers handlers) override;

  private:
    // The main thread's receiver, made with the first post once there is an application object.
    std::mutex mainLock_;
    std::shared_ptr<Receiver> main_;
};

}  // namespace roomtrace
