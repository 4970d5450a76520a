/*
 * Turns two text logs into lists of events. The tab-separated log carries full dates, so its lines
 * are read one by one through LogLine::cut and LogTime::parse and then sorted stably by time. The
 * bracketed log gives only a time of day, so its lines are walked from last to first, dated with
 * the help of the line handled before, and the list is reversed at the end. In both, a line that
 * does not fit the format is dropped without an error, and Event::numberRepeats runs only once the
 * order is final.
 */
#include "Importers.hpp"

#include <algorithm>
#include <array>

#include "EventKinds.hpp"
#include "LogLine.hpp"
#include "Text.hpp"

namespace roomtrace {

namespace {

bool digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Matching is case-sensitive and anchored at the start of the message. No entry is a prefix of
// another, so their order does not affect the result.
constexpr std::array<std::pair<std::string_view, ControlCoreLog::Kind>, 3> kPrefixes = {{
    {"Attached client", ControlCoreLog::Kind::attach},
    {"Registered Logic", ControlCoreLog::Kind::registerLogic},
    {"Unregistering", ControlCoreLog::Kind::unregister},
}};
}  // namespace

namespace HubtrailLog {

std::optional<Event> parseLine(std::string_view raw, const LogTime& time) {
    std::string line;
    line.reserve(raw.size());
    // NULs go before the cut, so they can neither spoil the time nor end up in the kind or the
    // fields.
    for (char c : raw)
        if (c != '\0') line += c;
    auto cut = LogLine::cut(line);
    if (!cut) return std::nullopt;
    auto when = time.parse(cut->time);
    if (!when) return std::nullopt;
    std::vector<std::string> fields;
    // A line that ends right after its kind gives no fields, while one more TAB at its end gives
    // one empty field.
    if (cut->fields)
        LogLine::forEachField(*cut->fields, [&](std::string_view field) { fields.emplace_back(field); });
    return Event(*when, Source::hubTrail, std::string(cut->kind), std::move(fields));
}

std::vector<Event> parse(std::string_view text, const LogTime& time, bool numbered) {
    std::vector<Event> events;
    for (auto line : splitLines(text))
        if (auto event = parseLine(line, time)) events.push_back(std::move(*event));
    std::stable_sort(events.begin(), events.end(),
                     [](const Event& a, const Event& b) { return a.time < b.time; });
    return numbered ? Event::numberRepeats(std::move(events)) : events;
}

std::vector<TimedLine> sortedLines(std::string_view text, const LogTime& time) {
    std::vector<TimedLine> lines;
    for (auto line : splitLines(text)) {
        // The same test as parseLine's: a TAB after the time part and a time that reads (NULs removed).
        auto tab = line.find(LogLine::separator);
        if (tab == std::string_view::npos) continue;
        std::string_view head = line.substr(0, tab);
        std::string cleaned;
        if (head.find('\0') != std::string_view::npos) {
            for (char c : head)
                if (c != '\0') cleaned += c;
            // `cleaned` lives in the loop body, outside this block, because the view must stay
            // valid until the time is parsed.
            head = cleaned;
        }
        // The stored view is the raw line, NULs included, and points into the caller's text, which
        // must outlive the result.
        if (auto when = time.parse(head)) lines.push_back({Event::ms(*when), line});
    }
    std::stable_sort(lines.begin(), lines.end(),
                     [](const TimedLine& a, const TimedLine& b) { return a.time < b.time; });
    return lines;
}

}  // namespace HubtrailLog

namespace ControlCoreLog {

std::string_view rawValue(Kind kind) {
    switch (kind) {
        case Kind::attach:
            return EventKind::ccAttach;
        case Kind::registerLogic:
            return EventKind::ccRegister;
        case Kind::unregister:
            return EventKind::ccUnregister;
        case Kind::other:
            break;
    }
    return EventKind::ccOther;
}

std::optional<Kind> kindFromRaw(std::string_view raw) {
    // A new kind has to be added to this list as well as to rawValue, or its text will not be
    // found here.
    for (Kind k : {Kind::attach, Kind::registerLogic, Kind::unregister, Kind::other})
        if (rawValue(k) == raw) return k;
    return std::nullopt;
}

Kind kind(std::string_view message) {
    for (const auto& [prefix, k] : kPrefixes)
        if (message.starts_with(prefix)) return k;
    return Kind::other;
}

std::vector<Event> parse(std::string_view text, double now, double hours, const LogTime& calendar,
                         bool numbered) {
    return parse(splitLines(text), now, hours, calendar, numbered);
}

std::vector<Event> parse(const std::vector<std::string_view>& lines, double now, double hours,
                         const LogTime& calendar, bool numbered) {
    // Start of the local day that the lines are currently dated to; it only moves backwards during
    // the walk.
    double day = calendar.startOfDay(now);
    std::optional<double> prev;
    const double limit = hours * 3600;
    std::vector<Event> collected;
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        std::string_view line = *it;
        // The length test comes first so that indexes 0 to 10 exist. Eleven characters are enough,
        // which leaves an empty message of kind `other`. A skipped line changes neither `day` nor
        // `prev`.
        if (line.size() <= 10 || line[0] != '[' || line[3] != ':' || line[6] != ':' || line[9] != ']' ||
            line[10] != ' ')
            continue;
        if (!digit(line[1]) || !digit(line[2]) || !digit(line[4]) || !digit(line[5]) || !digit(line[7]) ||
            !digit(line[8]))
            continue;
        int secs = ((line[1] - '0') * 10 + (line[2] - '0')) * 3600 +
                   ((line[4] - '0') * 10 + (line[5] - '0')) * 60 + (line[7] - '0') * 10 + (line[8] - '0');
        // ControlCore's words are outside text: cleaned as the agent cleans its copy of the line, before
        // anything is read from them.
        std::string message = Text::cleanText(line.substr(11));
        double t = day + secs;
        if (t > now + 60) {
            // With `now` at 00:10:00, a line of 23:50:00 would lie far ahead, so it belongs to
            // yesterday. Up to a minute ahead of `now` is accepted as today.
            day = calendar.addingDays(day, -1);
            t = calendar.addingDays(t, -1);
        }
        // Walking backwards, a line more than an hour later than the one after it lies before midnight.
        if (prev && t > *prev + 3600) {
            // With the later line at 00:05 (300 s) and this one at 23:55 (86100 s), 86100 exceeds
            // 300 + 3600, so the day steps back. A jump of 30 minutes stays on the same day.
            day = calendar.addingDays(day, -1);
            t = calendar.addingDays(t, -1);
        }
        prev = t;
        // The kind is read before the message is moved into the event below.
        const Kind found = kind(message);
        collected.emplace_back(t, Source::controlCore, std::string(rawValue(found)),
                               std::vector<std::string>{std::move(message)});
        // The test follows the append, so the first line past the limit is still kept and ends the
        // walk.
        if (now - t > limit) break;
    }
    std::reverse(collected.begin(), collected.end());
    return numbered ? Event::numberRepeats(std::move(collected)) : collected;
}

}  // namespace ControlCoreLog

}  // namespace roomtrace
