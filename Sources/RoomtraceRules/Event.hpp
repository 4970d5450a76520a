#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace date {
class time_zone;
}

namespace roomtrace {

// Where an event came from. The tag is what the store writes in its `source` column.
enum class Source { hubTrail = 0, controlCore = 1, roomTrace = 2, recorder = 3 };

inline constexpr std::array<Source, 4> allSources = {Source::hubTrail, Source::controlCore, Source::roomTrace,
                                                     Source::recorder};

std::string_view sourceTag(Source source);
// Accepts exactly the four tags (whole text, case-sensitive).
std::optional<Source> sourceFromTag(std::string_view tag);

// Duplicate counts keyed by an event's identity text; owned by the caller between numbering calls.
using RepeatCarry = std::map<std::string, std::int64_t>;

// One observation. The time is seconds since 1970, always a whole number of milliseconds.
struct Event {
    double time = 0;
    Source source = Source::hubTrail;
    std::string kind;
    std::vector<std::string> fields;
    std::int64_t seq = 0;

    Event() = default;
    Event(double time, Source source, std::string kind, std::vector<std::string> fields = {},
          std::int64_t seq = 0);

    bool operator==(const Event&) const = default;

    // The thing the event is about: its first field, or "".
    const std::string& subject() const;

    static constexpr int schemaVersion = 1;

    // Seconds rounded to the nearest whole millisecond, halves away from zero.
    static double ms(double time);

    // Identity text of an event for duplicate numbering: time|source|, then the kind and each field with a
    // TAB before it, a TAB inside one written as backslash and "t" and a backslash doubled. Two events have
    // the same key exactly when they are identical: "STOP" and "STOP" with one empty field differ, and so
    // do kind "A|B" with field "x" and kind "A" with field "B|x".
    static std::string repeatKey(const Event& event);
    // The pieces of `repeatKey`, for readers that build it from a line's parts: "time|source|", then the
    // kind, then each field with a TAB before it.
    static void appendRepeatKeyHead(std::string& key, double time, Source source);
    static void appendRepeatKeyKind(std::string& key, std::string_view kind);
    static void appendRepeatKeyField(std::string& key, std::string_view field);
    // The time part of a repeat key; 0 when it does not read as a number.
    static double repeatKeyTime(std::string_view key);
    // A carry keeps the keys of this many seconds before the newest event it numbered.
    static constexpr double kRepeatCarrySeconds = 10;
    // The key of the earlier form, time|source|kind|fields joined by TAB, in today's form; a text that is
    // not one is returned as it is. For duplicate counts stored before the key changed.
    static std::string upgradeRepeatKey(std::string_view earlier);

    // Numbers identical events 0, 1, 2... with a fresh carry.
    static std::vector<Event> numberRepeats(std::vector<Event> events);
    // Numbers identical events, counting on from and updating `carry`; keys older than
    // `kRepeatCarrySeconds` before the newest event of the batch are pruned afterwards.
    static std::vector<Event> numberRepeats(std::vector<Event> events, RepeatCarry& carry);
};

// Numbers identical events of a list in time order, one event at a time: identical events share their
// time, so the counts are only kept for the current run of equal times. Gives the same numbers as
// `Event::numberRepeats` with a fresh carry, without holding a key per event.
class RunNumberer {
  public:
    std::int64_t next(const Event& event);

  private:
    std::optional<double> runTime_;
    RepeatCarry run_;
};

struct EventHash {
    std::size_t operator()(const Event& event) const;
};

// Reads and writes local wall-clock times "yyyy-MM-dd HH:mm:ss.SSS" in one time zone. It also does the
// calendar-day arithmetic of that zone. A local time that does not exist (spring gap) moves forward by
// the gap; one that exists twice (autumn) resolves to the earlier instant.
class LogTime {
  public:
    // The machine's current zone: TZ when set, else /etc/localtime, else UTC.
    LogTime();
    explicit LogTime(const date::time_zone* zone);
    // A zone by its name; UTC when the name is unknown.
    static LogTime named(std::string_view zoneName);
    static const date::time_zone* currentZone();

    std::optional<double> parse(std::string_view text) const;
    std::string format(double time) const;

    // Seconds since 1970 of the given local wall-clock fields, rolled over like a calendar does.
    double fromLocal(std::int64_t year, std::int64_t month, std::int64_t day, std::int64_t hour,
                     std::int64_t minute, std::int64_t second) const;
    // The first instant of the local day that holds `time`.
    double startOfDay(double time) const;
    // The same wall-clock time `days` calendar days later (earlier when negative).
    double addingDays(double time, int days) const;

    const date::time_zone* zone() const { return zone_; }

  private:
    const date::time_zone* zone_;
};

}  // namespace roomtrace
