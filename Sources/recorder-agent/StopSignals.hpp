#pragma once

#include <signal.h>

#include <QSocketNotifier>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace roomtrace::agent {

// SIGTERM and SIGINT handed to the main loop. They are blocked first, before any thread starts (threads
// inherit the mask), so that a signal during start-up waits until the start-up lines are written
// instead of killing the agent half-way; `listen` then reads them from a signalfd, or, where the system
// refuses one, from a pipe that a handler writes to, with the two signals unblocked again.
class StopSignals {
  public:
    // Makes the signal descriptor for the blocked set; -1 with errno set on failure.
    using SignalFdMaker = std::function<int(const sigset_t&)>;

    // Blocks both signals in the calling thread.
    static void block();
    static int systemSignalFd(const sigset_t& set);

    StopSignals() = default;
    // Puts the earlier signal actions back; a signal still blocked stays blocked.
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // Calls `stop` on the calling thread's loop at the first of the two signals. On failure, the line to
    // print before exiting: then no signal can be heard, and neither one is left blocked.
    std::optional<std::string> listen(std::function<void()> stop, const SignalFdMaker& make = systemSignalFd);

  private:
    std::optional<std::string> listenOnPipe(int signalFdError);
    void readable();

    std::function<void()> stop_;
    int readFd_ = -1;
    bool pipe_ = false;
    struct sigaction oldTerm_ {
    }, oldInt_{};
    std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace roomtrace::agent
