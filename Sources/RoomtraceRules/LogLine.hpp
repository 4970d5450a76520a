#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace roomtrace {

// The agent's text log, line by line: the local time "yyyy-MM-dd HH:mm:ss.SSS", then the kind and each
// field after a TAB, then a line feed. The writer's side and the reader's side of that grammar live here
// together, so what one writes is what the other reads. Values in, values out: the conversion between
// local wall-clock fields and instants is the caller's.
namespace LogLine {

inline constexpr char separator = '\t';
inline constexpr char end = '\n';

// Local wall-clock fields of the time text.
struct WallClock {
    std::int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    bool operator==(const WallClock&) const = default;
};

// Writing.

// "yyyy-MM-dd HH:mm:ss.SSS" of the fields and whole milliseconds (0 to 999).
std::string timeText(const WallClock& clock, int millisecond);
// The line for a time text and the parts (the kind, then the fields), with its line feed. Characters
// that would split the line or its fields when read back become one blank each (see `clean`).
std::string line(std::string_view timeText, const std::vector<std::string>& parts);
// Appends `part` with TAB, LF, VT, FF and CR, NEL and the line and paragraph separators written as one
// blank each: the reader ends a line or a field at every one of them.
void clean(std::string_view part, std::string& into);

// Reading.

// A time text read: its fields and the fraction of a second after them. Needs the 19 characters of the
// date and time with their separators; a fraction is read from a point and the digits after it.
struct ReadTime {
    WallClock clock;
    double fraction = 0;
};
std::optional<ReadTime> readTime(std::string_view text);

// A line cut at its separators. `fields` is the text after the kind's separator, present only when
// there is one (a line may end right after its kind).
struct Cut {
    std::string_view time;
    std::string_view kind;
    std::optional<std::string_view> fields;
};
// None when the line has no separator after its time part: it is not an event line.
std::optional<Cut> cut(std::string_view line);

// Calls `each` with every field of a fields text, in order; an empty text is one empty field.
template <class Each>
void forEachField(std::string_view fields, Each&& each) {
    std::size_t start = 0;
    while (true) {
        auto next = fields.find(separator, start);
        each(fields.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start));
        if (next == std::string_view::npos) return;
        start = next + 1;
    }
}

}  // namespace LogLine

}  // namespace roomtrace
