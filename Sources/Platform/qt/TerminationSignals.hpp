#pragma once

#include <signal.h>

#include <functional>
#include <initializer_list>
#include <memory>

#include "Result.hpp"
#include "UniqueFd.hpp"

class QSocketNotifier;

namespace roomtrace {

// Termination signals handed to the main thread's Qt event loop, so that a program ends the orderly way
// (the agent's STOP line, the application's Quit) instead of dying half-way through a write. Before
// anything else runs, a program chooses how a signal waits until it listens:
// - `block`: blocked before any thread starts (threads inherit the mask), so that a signal during
//   start-up waits instead of ending the program; `listen` then reads them from a signalfd, or, where the
//   system refuses one, from a pipe that a handler writes to, with the signals unblocked again.
// - `catchInPipe`: caught from then on by a handler that writes to a pipe, which `listen` reads. For a
//   program whose libraries start threads of their own, where blocking in one thread would not hold.
// The signals belong to the whole process: one choice and one listener at a time.
class TerminationSignals {
  public:
    // Makes the signal descriptor for the blocked set; -1 with errno set on failure.
    using SignalFdMaker = std::function<int(const sigset_t&)>;
    static int systemSignalFd(const sigset_t& set);

    // Blocks the signals in the calling thread.
    static void block(std::initializer_list<int> which);
    // Catches the signals from now on, for the rest of the process. False when they cannot all be caught
    // (those not caught end the process as before).
    static bool catchInPipe(std::initializer_list<int> which);

    TerminationSignals();
    // Puts back the signal actions `listen` changed; a signal still blocked stays blocked.
    ~TerminationSignals();
    TerminationSignals(const TerminationSignals&) = delete;
    TerminationSignals& operator=(const TerminationSignals&) = delete;

    // Calls `stop` on the calling thread's loop when one or more of the signals came; the signals chosen
    // with `block` or `catchInPipe`. On failure, the error is the line to print before exiting: then no
    // signal can be heard, and none is left blocked.
    Result<void> listen(std::function<void()> stop, const SignalFdMaker& make = systemSignalFd);

  private:
    Result<void> listenOnPipe(int signalFdError);
    void readable();

    std::function<void()> stop_;
    // What the loop reads: `owned_`, or the pipe `catchInPipe` keeps for the process.
    int readFd_ = -1;
    UniqueFd owned_;
    bool pipe_ = false;
    // What `listenOnPipe` replaced, put back when this goes.
    struct Replaced;
    std::unique_ptr<Replaced> replaced_;
    std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace roomtrace
