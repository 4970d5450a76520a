#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace roomtrace {

// How one part of the studio stands, as one row of the panel. The level's declaration order is not a
// severity order: `idle` ranks with `ok` (see Quaylamp::worst).
struct Card {
    enum class Level { ok, warn, bad, idle };

    std::string title;
    Level level = Level::ok;
    std::string headline;
    std::string detail;

    bool operator==(const Card&) const = default;

    // "<title> <level> | <headline> | <detail>"
    std::string description() const;

    static std::string_view levelText(Level level);
    // Exactly "ok", "warn", "bad" or "idle"; nothing else.
    static std::optional<Level> levelFromText(std::string_view text);
};

// A time difference in whole seconds, truncated toward zero and held inside the 64-bit range, so that
// absurd stored times (far future, NaN) give a number instead of undefined behaviour.
std::int64_t wholeSeconds(double seconds);

// "never", "<s> s ago", "<m> min ago" or "<h> h <m> min ago". A date after `now` stays in the seconds
// form with a negative number.
std::string ago(double now, std::optional<double> date);

// Number of bursts: runs of times in which each step is at most `gap` seconds.
int bursts(std::vector<double> dates, double gap);

// At least `need` bursts (3 s gap) whose times span at least `spread` seconds overall.
bool storm(std::vector<double> dates, int need, double spread);

}  // namespace roomtrace
