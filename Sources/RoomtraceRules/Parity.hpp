#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Event.hpp"

namespace roomtrace {

// Compares what the background agent logged (source hubTrail) with what the in-process recorder stored
// (source recorder) over the same stretch of time, and reports what only one of them saw.
namespace Parity {

// A kind both recorders write, with the positions of the fields that identify one happening. A kind
// that is not paired is compared by its totals only.
struct StageKind {
    std::string_view kind;
    std::vector<std::size_t> keyPositions;
    bool paired = true;
    // Seconds the two records' events of this kind may lie further apart than the window. Each recorder
    // finds a process start or end at its own next look at the process table and stamps it with that
    // look's time; the looks come every `ProcWatch::period` from each recorder's own start, so the same
    // happening can be stamped up to one period apart.
    double slack = 0;
};

// The kinds compared, in ascending order of kind.
const std::vector<StageKind>& stageA();

struct Row {
    std::string kind;
    std::int64_t matched = 0;
    std::vector<std::string> onlyLogger;    // the agent's events without a partner
    std::vector<std::string> onlyRecorder;  // the recorder's events without a partner
    bool operator==(const Row&) const = default;

    bool ok() const { return onlyLogger.empty() && onlyRecorder.empty(); }
    std::string description() const;
};

struct Report {
    double from = 0;
    double to = 0;
    std::vector<Row> rows;
    std::pair<std::int64_t, std::int64_t> overloadTotals;  // logger, recorder
    std::pair<std::int64_t, std::int64_t> loadLines;       // logger, recorder
    bool operator==(const Report&) const = default;

    // Every row ok and equal overload totals; the LOAD counts are informational.
    bool ok() const;
    // The printed report, lines joined with "\n" and no newline after the last. Times are written in
    // `local`'s zone.
    std::string text(const LogTime& local) const;
};

// Pairs the two records' events of each kind whose keys are equal and whose times lie within `window`
// seconds, plus the kind's slack. Events of other sources and outside [from, to] are ignored; an event
// within that distance of either end may have its partner outside the range and is never reported
// missing (the overload totals leave out what lies within `window` of an end). The descriptions of missed
// events carry their time of day in `local`'s zone.
Report compare(const std::vector<Event>& events, double from, double to, double window, const LogTime& local);

}  // namespace Parity

}  // namespace roomtrace
