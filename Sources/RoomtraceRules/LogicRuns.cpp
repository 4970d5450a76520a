#include "LogicRuns.hpp"

#include <algorithm>
#include <charconv>
#include <string_view>

#include "EventKinds.hpp"
#include "Timeline.hpp"

namespace roomtrace {

namespace {

// The pid of a process event's second field, "pid <n>"; absent when the field is missing or reads otherwise.
std::optional<std::int64_t> pidOf(const Event& event) {
    constexpr std::string_view prefix = "pid ";
    if (event.fields.size() < 2) return std::nullopt;
    std::string_view text = event.fields[1];
    if (!text.starts_with(prefix)) return std::nullopt;
    text.remove_prefix(prefix.size());
    std::int64_t pid = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return pid;
}

}  // namespace

bool LogicRuns::isLogic(const Event& event) {
    return (event.kind == EventKind::procStart || event.kind == EventKind::procRunning ||
            event.kind == EventKind::procEnd) &&
           event.subject() == Timeline::logicLabel;
}

std::vector<LogicRuns::Run>::iterator LogicRuns::find(std::vector<Run>& runs,
                                                      const std::optional<std::int64_t>& pid,
                                                      std::optional<Source> source) {
    return std::find_if(runs.begin(), runs.end(),
                        [&](const Run& run) { return run.pid == pid && (!source || run.source == *source); });
}

std::optional<double> LogicRuns::take(const Event& event) {
    if (event.kind == EventKind::start) {
        std::erase_if(beforeRestart_, [&](const Run& run) { return run.source == event.source; });
        for (const Run& run : runs_)
            if (run.source == event.source) beforeRestart_.push_back(run);
        std::erase_if(runs_, [&](const Run& run) { return run.source == event.source; });
        std::erase_if(endedUnseen_, [&](const Run& run) { return run.source == event.source; });
        return std::nullopt;
    }
    if (!isLogic(event)) return std::nullopt;
    const auto pid = pidOf(event);
    auto run = find(runs_, pid);
    if (event.kind != EventKind::procEnd && pid) {
        // The end of this run came first in time: the clock went back between its start and its end.
        if (auto ended = find(endedUnseen_, pid, event.source); ended != endedUnseen_.end()) {
            endedUnseen_.erase(ended);
            return std::nullopt;
        }
    }
    if (event.kind == EventKind::procStart) {
        // A new start of the same run replaces the older one.
        if (run != runs_.end())
            *run = {pid, event.time, event.source};
        else
            runs_.push_back({pid, event.time, event.source});
        return std::nullopt;
    }
    if (event.kind == EventKind::procRunning) {
        // Seen already running: a run known from before keeps its own start.
        if (run != runs_.end()) return std::nullopt;
        if (auto known = find(beforeRestart_, pid, event.source); known != beforeRestart_.end()) {
            runs_.push_back(*known);
            beforeRestart_.erase(known);
        } else {
            runs_.push_back({pid, event.time, event.source});
        }
        return std::nullopt;
    }
    std::optional<double> started;
    if (!pid) {
        started = openSince();
        runs_.clear();
        return started;
    }
    if (run == runs_.end()) run = find(runs_, std::nullopt);  // a start that carried no pid may be its own
    if (run == runs_.end()) {
        // Its start is before what was read, or, after a clock step back, still to come in time order.
        if (find(endedUnseen_, pid, event.source) == endedUnseen_.end())
            endedUnseen_.push_back({pid, event.time, event.source});
        return std::nullopt;
    }
    started = run->start;
    runs_.erase(run);
    return started;
}

std::optional<double> LogicRuns::openSince() const {
    std::optional<double> earliest;
    for (const Run& run : runs_)
        if (!earliest || run.start < *earliest) earliest = run.start;
    return earliest;
}

}  // namespace roomtrace
