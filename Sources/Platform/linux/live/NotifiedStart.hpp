#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "Platform/EventLoop.hpp"

namespace roomtrace::notifiedstart {

// How a program started by `start` answered.
struct Outcome {
    enum class Kind {
        ready,       // it said READY=1: it runs on, detached
        notStarted,  // it could not be run at all (`error`)
        ended,       // it ended before it said it was ready (`waitStatus`, and `said` when it said why)
        silent,      // it said nothing within the limit; it has been asked to stop
        lost,        // its end could not be followed
    };
    Kind kind = Kind::lost;
    int error = 0;
    int waitStatus = 0;
    std::string said;
};

// Runs `program` (no arguments, standard streams on /dev/null, in `folder`) in a session of its own, parented
// to no one once it is answered, so it lives on when the caller ends. It is handed NOTIFY_SOCKET naming a
// datagram socket in a private folder, as a service manager of Type=notify does, and the start waits, on
// the event loop, at most `limit` for it to say READY=1, to end, or for the limit to pass; then `done`
// hears the outcome, once, from the loop (it may let go of the start). Only datagrams whose sender's
// credentials name the started process are believed: its children inherit the variable, and anyone of the
// same user may find the socket. The last STATUS= it sent before it ended is its reason. A start let go
// of before its answer leaves the program running and says nothing.
class Start {
  public:
    Start(EventLoop& loop, const std::string& program, const std::string& folder,
          std::chrono::milliseconds limit, std::function<void(Outcome)> done);
    ~Start();
    Start(const Start&) = delete;
    Start& operator=(const Start&) = delete;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace roomtrace::notifiedstart
