#pragma once

#include <optional>
#include <string>

#include "Log.hpp"
#include "OverloadWatch.hpp"
#include "Platform/Platform.hpp"

namespace roomtrace::agent {

// The agent's overload watch: follows the audio server's overloads (OverloadWatch) and writes one
// AUDIO_OVERLOAD line per 10 s in which there were any. For tests and replays the overload lines are read
// once from a file instead.
class OverloadStream {
  public:
    OverloadStream(Log& log, Runtime& runtime, OverloadFeed feed, std::optional<std::string> replayFile);

    void setUp();  // the 10 s summary
    void start();
    void summary() { watch_.summary(); }
    // The agent is stopping: the child is ended without a line and without a restart.
    void stop() { watch_.stop(); }

    // One chunk of the child's output.
    void output(std::string_view bytes) { watch_.output(bytes); }
    const OverloadParser& parser() const { return watch_.parser(); }

  private:
    Runtime& runtime_;
    std::optional<std::string> replayFile_;
    OverloadWatch watch_;
    std::unique_ptr<Scheduler::Timer> summaryTimer_;
};

}  // namespace roomtrace::agent
