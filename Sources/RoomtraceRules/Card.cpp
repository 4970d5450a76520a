/*
 * Turns times into the short texts and yes-or-no answers that status rows need, and converts a
 * row's level to and from text. An age is cut to whole seconds within the 64-bit range before it
 * is worded. Burst counting and the storm test share one sorted copy without NaN, so times may
 * come in any order.
 */
#include "Card.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace roomtrace {

namespace {

// Indexed by the Level value, so the order has to follow the enum's declaration.
constexpr std::array<std::string_view, 4> levelTexts = {"ok", "warn", "bad", "idle"};

// Sorting with NaN in the list is undefined, and a NaN time has no place in a burst anyway.
std::vector<double> sortedTimes(std::vector<double> dates) {
    std::erase_if(dates, [](double d) { return std::isnan(d); });
    std::sort(dates.begin(), dates.end());
    return dates;
}

// The gap is measured from the previous time, not from the burst's first: with gap 3, the times 0,
// 2, 4 are one burst.
int burstsOfSorted(const std::vector<double>& sorted, double gap) {
    int count = 0;
    std::optional<double> previous;
    for (double time : sorted) {
        if (!previous || time - *previous > gap) ++count;
        previous = time;
    }
    return count;
}

}  // namespace

std::string_view Card::levelText(Level level) { return levelTexts[static_cast<std::size_t>(level)]; }

std::optional<Card::Level> Card::levelFromText(std::string_view text) {
    for (std::size_t i = 0; i < levelTexts.size(); ++i) {
        if (levelTexts[i] == text) return static_cast<Level>(i);
    }
    return std::nullopt;
}

std::string Card::description() const {
    return title + " " + std::string(levelText(level)) + " | " + headline + " | " + detail;
}

std::int64_t wholeSeconds(double seconds) {
    if (std::isnan(seconds)) return 0;
    // Just below the 64-bit maximum of about 9.22e18, since casting a double outside the range is
    // undefined.
    constexpr double limit = 9.0e18;
    return static_cast<std::int64_t>(std::clamp(seconds, -limit, limit));
}

std::string ago(double now, std::optional<double> date) {
    if (!date) return "never";
    std::int64_t s = wholeSeconds(now - *date);
    if (s <= 59) return std::to_string(s) + " s ago";
    if (s <= 3599) return std::to_string(s / 60) + " min ago";
    return std::to_string(s / 3600) + " h " + std::to_string((s % 3600) / 60) + " min ago";
}

int bursts(std::vector<double> dates, double gap) {
    return burstsOfSorted(sortedTimes(std::move(dates)), gap);
}

bool storm(std::vector<double> dates, int need, double spread) {
    std::vector<double> sorted = sortedTimes(std::move(dates));
    // front() and back() below need an element, and a `need` of 0 would let an empty list through.
    if (sorted.empty()) return false;
    if (burstsOfSorted(sorted, 3.0) < need) return false;
    return sorted.back() - sorted.front() >= spread;
}

}  // namespace roomtrace
