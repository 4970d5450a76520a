#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Event.hpp"

namespace roomtrace {

// The agent's text log: time TAB keyword (TAB field)*.
namespace HubtrailLog {
// Events of source hubTrail sorted by time (equal times keep file order); numbered with a fresh carry
// when `numbered`, else every seq is 0.
std::vector<Event> parse(std::string_view text, const LogTime& time, bool numbered);
// One line to an event, or none when it is not a log line.
std::optional<Event> parseLine(std::string_view line, const LogTime& time);

// The log's event lines with their times, in the order `parse` returns their events; each line turns
// into its event with `parseLine`. Lets a large log be stored without holding all its events at once.
struct TimedLine {
    double time;
    std::string_view line;
};
std::vector<TimedLine> sortedLines(std::string_view text, const LogTime& time);
}  // namespace HubtrailLog

// ControlCore's log: "[HH:MM:SS] message", dated backwards from the moment it is read up to.
namespace ControlCoreLog {
enum class Kind { attach, registerLogic, unregister, other };

// How far back from the moment the log is read up to its lines are taken, in hours (400 days): every
// reader of the log keeps the same lines.
inline constexpr double windowHours = 9600;

std::string_view rawValue(Kind kind);  // the event kind, one of the ControlCore kinds
std::optional<Kind> kindFromRaw(std::string_view raw);
Kind kind(std::string_view message);

std::vector<Event> parse(std::string_view text, double now, double hours, const LogTime& calendar,
                         bool numbered);
std::vector<Event> parse(const std::vector<std::string_view>& lines, double now, double hours,
                         const LogTime& calendar, bool numbered);
}  // namespace ControlCoreLog

}  // namespace roomtrace
