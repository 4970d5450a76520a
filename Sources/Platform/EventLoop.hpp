#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "Platform/ChildStream.hpp"
#include "Platform/Scheduler.hpp"

namespace roomtrace {

// How the platform layer reaches the event loop of a thread that watches something, without itself
// depending on an event-loop library. Programs that watch (the agent, the application) make Qt's loop
// (`QtEventLoop`, in the `PlatformEventLoop` target) in main and hand it to their platform services,
// which give it to every service that notifies. Programs that only ask (roomtrace-cli) hand none, so they
// never load Qt; with no loop every watch reports that no notification can come. As a `Scheduler` it is
// the main thread's clock and timers; tests hand a `ManualEventLoop` instead, whose time they move.
class EventLoop : public Scheduler {
  public:
    // A place on one thread's event loop that calls can be sent to. Calls still pending when it is
    // destroyed are dropped.
    class Receiver {
      public:
        virtual ~Receiver() = default;
    };
    // Something running until its handle is destroyed (a watched file descriptor).
    class Handle {
      public:
        virtual ~Handle() = default;
    };

    using Scheduler::post;

    // A receiver on the calling thread's loop.
    virtual std::shared_ptr<Receiver> receiver() = 0;
    // A receiver on the application's main thread; null while the program has no application object.
    virtual std::shared_ptr<Receiver> mainReceiver() = 0;
    // Runs the call on the receiver's thread, after `delay` (from any thread).
    virtual void post(const std::shared_ptr<Receiver>& receiver, std::function<void()> call,
                      std::chrono::milliseconds delay = std::chrono::milliseconds(0)) = 0;
    // Calls `readable` on the calling thread whenever the descriptor can be read, until the handle is
    // destroyed.
    virtual std::unique_ptr<Handle> watchReadable(int fd, std::function<void()> readable) = 0;
    // Starts `command` as a child whose output reaches the calling thread's loop. A start that fails is
    // said through `handlers.failed`, normally before this returns.
    virtual std::unique_ptr<ChildStream> startChild(const CommandLine& command,
                                                    ChildStream::Handlers handlers) = 0;
};

}  // namespace roomtrace
