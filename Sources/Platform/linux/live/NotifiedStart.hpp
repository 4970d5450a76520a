#pragma once

#include <chrono>
#include <string>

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
// to no one once this returns, so it lives on when the caller ends. It is handed NOTIFY_SOCKET naming a
// datagram socket in a private folder, as a service manager of Type=notify does, and this waits at most
// `limit` for it to say READY=1, to end, or for the limit to pass. Only datagrams whose sender's credentials
// name the started process are believed: its children inherit the variable, and anyone of the same user may
// find the socket. The last STATUS= it sent before it ended is its reason.
Outcome start(const std::string& program, const std::string& folder, std::chrono::milliseconds limit);

}  // namespace roomtrace::notifiedstart
