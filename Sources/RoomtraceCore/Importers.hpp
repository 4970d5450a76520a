#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Event.hpp"

namespace roomtrace {

// Cuts text into lines at LF, VT, FF, CR (CR LF as one), NEL, U+2028 and U+2029; empty lines dropped.
std::vector<std::string_view> splitLines(std::string_view text);
// Pieces of `text` cut at every LF, empty pieces kept: the last one is what follows the last LF (empty
// after a final LF), an unfinished line.
std::vector<std::string_view> cutAtLf(std::string_view text);
// Length of the line break that starts at `at` (2 for CR LF), or 0 when none does.
std::size_t lineBreakLength(std::string_view text, std::size_t at);

// Decodes bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string sanitizeUtf8(std::string_view bytes);
// The same in place; text that is already valid is left as it is without a copy.
void sanitizeUtf8InPlace(std::string& text);
bool isValidUtf8(std::string_view bytes);
// Length of the valid UTF-8 sequence starting at `at` (1 for ASCII), or 0 when it is invalid; `consumed`
// is then the invalid prefix (at least one byte) that one replacement character stands for.
std::size_t utf8Sequence(std::string_view bytes, std::size_t at, std::size_t& consumed);

// A read-only descriptor of the file at `path` when it is a regular file (the caller closes it), or
// none when it cannot be opened or is anything else (a folder, a FIFO, a device).
std::optional<int> openRegularFile(const std::string& path);
// The whole file's bytes, or none when it cannot be read or is not a regular file.
std::optional<std::string> readWholeFile(const std::string& path);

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

std::string_view rawValue(Kind kind);  // the event kind: "CC_ATTACH", "CC_REGISTER", "CC_UNREGISTER", "CC"
std::optional<Kind> kindFromRaw(std::string_view raw);
Kind kind(std::string_view message);

std::vector<Event> parse(std::string_view text, double now, double hours, const LogTime& calendar,
                         bool numbered);
std::vector<Event> parse(const std::vector<std::string_view>& lines, double now, double hours,
                         const LogTime& calendar, bool numbered);
}  // namespace ControlCoreLog

}  // namespace roomtrace
