#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "Event.hpp"

namespace roomtrace {

// Which copies of Logic Pro the process watchers' events leave running, and since when: the one reading of
// PROC_START, PROC_RUNNING and PROC_END for Logic that the replay of a past moment, the timeline and
// everything built on them share.
//
// A run is known by the pid its events carry ("pid <n>"), so a quick restart keeps Logic open whichever
// way one look orders the new copy's start and the old one's end. An end without a pid ends every run, as
// one that cannot say whose end it is. A recorder that starts again sees every Logic still running at
// its first look and reports it as already running; the runs it knew before its restart that it does not
// report so ended while it was away, and count no more. An end that comes before its own start in time
// order (the clock went back while that copy ran) still ends it.
class LogicRuns {
  public:
    // Takes one event of any kind; only Logic's process events and a recorder's START change anything.
    // For Logic's PROC_END, gives when the run it ended had started (absent when no start of it is known).
    std::optional<double> take(const Event& event);

    // The earliest start among the runs not ended (as the process table's view takes the earliest copy);
    // absent when Logic is closed.
    std::optional<double> openSince() const;

    // Whether `event` is one of Logic's process events.
    static bool isLogic(const Event& event);

  private:
    struct Run {
        // Absent when the events carried no pid.
        std::optional<std::int64_t> pid;
        double start = 0;
        Source source = Source::hubTrail;
    };

    std::vector<Run>::iterator find(std::vector<Run>& runs, const std::optional<std::int64_t>& pid,
                                    std::optional<Source> source = std::nullopt);

    std::vector<Run> runs_;
    // What each recorder knew before it started again, until its first look says what still runs.
    std::vector<Run> beforeRestart_;
    // Runs whose end came without a known start: a start of one of them that comes later in time order
    // (stamped after its end by a clock that went back) opens nothing.
    std::vector<Run> endedUnseen_;
};

}  // namespace roomtrace
