/*
 * Converts between log time texts and seconds since the epoch in one time zone. The zone is fixed
 * when a LogTime is built, and an unknown one becomes UTC. Conversions to an instant go through
 * toSys and those to wall-clock time through toLocal, so clock changes are treated alike in
 * parsing, day starts and day steps. Fractions of a second are split off before the zone
 * conversion and added back or formatted separately, because the zone arithmetic works in whole
 * seconds.
 */
#include <date/date.h>
#include <date/tz.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "Event.hpp"
#include "LogLine.hpp"

namespace roomtrace {

namespace {
using Seconds = std::chrono::duration<std::int64_t>;
using LocalSeconds = date::local_time<Seconds>;
using SysSeconds = date::sys_time<Seconds>;

const date::time_zone* utcZone() {
    try {
        return date::locate_zone("Etc/UTC");
    } catch (const std::exception&) {
        return date::locate_zone("UTC");
    }
}

const date::time_zone* zoneOrNull(std::string_view name) {
    // A TZ value may carry a leading colon, which is not part of the zone name.
    if (!name.empty() && name.front() == ':') name.remove_prefix(1);
    if (name.empty()) return nullptr;
    try {
        return date::locate_zone(name);
    } catch (const std::exception&) {
        return nullptr;
    }
}

// Both a missing and a doubled local time resolve with the offset in force before the change: a time in
// the spring gap then lands the gap's length later, a doubled autumn time on its earlier instant.
SysSeconds toSys(const date::time_zone* zone, LocalSeconds local) {
    auto info = zone->get_info(local);
    // For a local time that exists once, `first` is the only offset. In a spring gap from +1 h to
    // +2 h, 02:30 becomes 01:30 UTC, which reads back as 03:30.
    return SysSeconds{local.time_since_epoch() - info.first.offset};
}

LocalSeconds toLocal(const date::time_zone* zone, SysSeconds sys) {
    auto info = zone->get_info(sys);
    return LocalSeconds{sys.time_since_epoch() + info.offset};
}
}  // namespace

LogTime::LogTime() : zone_(currentZone()) {}

LogTime::LogTime(const date::time_zone* zone) : zone_(zone ? zone : utcZone()) {}

LogTime LogTime::named(std::string_view zoneName) { return LogTime(zoneOrNull(zoneName)); }

const date::time_zone* LogTime::currentZone() {
    if (const char* tz = std::getenv("TZ"); tz && *tz) {
        if (auto zone = zoneOrNull(tz)) return zone;
        // A TZ value that names no known zone gives UTC and does not fall through to the system's
        // zone.
        return utcZone();
    }
    try {
        return date::current_zone();
    } catch (const std::exception&) {
        return utcZone();
    }
}

double LogTime::fromLocal(std::int64_t year, std::int64_t month, std::int64_t day, std::int64_t hour,
                          std::int64_t minute, std::int64_t second) const {
    // Month and day outside their range roll over into the neighbouring units, as a calendar does.
    std::int64_t monthIndex = month - 1;
    // Division rounded down, also for negative indexes. Month 13 has index 12, carry 1 and becomes
    // January of the next year; month 0 has index -1, carry -1 and becomes December of the year
    // before.
    std::int64_t yearCarry = monthIndex >= 0 ? monthIndex / 12 : -((11 - monthIndex) / 12);
    year += yearCarry;
    monthIndex -= yearCarry * 12;
    date::local_days first = date::local_days{date::year(static_cast<int>(year)) /
                                              date::month(static_cast<unsigned>(monthIndex + 1)) / 1};
    // Counting days from the first of the month lets any day number work: 31 February in a common
    // year is 1 February plus 30 days, so 3 March.
    LocalSeconds local = first + date::days(day - 1) + std::chrono::hours(hour) +
                         std::chrono::minutes(minute) + Seconds(second);
    return static_cast<double>(toSys(zone_, local).time_since_epoch().count());
}

std::optional<double> LogTime::parse(std::string_view text) const {
    auto read = LogLine::readTime(text);
    if (!read) return std::nullopt;
    const LogLine::WallClock& c = read->clock;
    return fromLocal(c.year, c.month, c.day, c.hour, c.minute, c.second) + read->fraction;
}

std::string LogTime::format(double time) const {
    // Rounding down keeps the fraction positive before the epoch too: -0.25 splits into -1 and
    // 0.75.
    double whole = std::floor(time);
    double nanos = (time - whole) * 1e9;
    long long millis = std::llround(nanos / 1e6);
    // A fraction such as 0.9996 rounds to 1000, which would need a fourth digit, so it stays at
    // 999 within its own second.
    if (millis > 999) millis = 999;
    auto local = toLocal(zone_, SysSeconds{Seconds{static_cast<std::int64_t>(whole)}});
    auto days = date::floor<date::days>(local);
    date::year_month_day ymd{days};
    date::hh_mm_ss<Seconds> tod{local - days};
    return LogLine::timeText(
        {static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
         tod.hours().count(), tod.minutes().count(), tod.seconds().count()},
        static_cast<int>(millis));
}

double LogTime::startOfDay(double time) const {
    auto local = toLocal(zone_, SysSeconds{Seconds{static_cast<std::int64_t>(std::floor(time))}});
    auto days = date::floor<date::days>(local);
    // Where a clock change skips midnight, toSys gives the moment of the change, the first instant
    // of that day.
    return static_cast<double>(toSys(zone_, LocalSeconds{days}).time_since_epoch().count());
}

double LogTime::addingDays(double time, int days) const {
    double whole = std::floor(time);
    double fraction = time - whole;
    auto local = toLocal(zone_, SysSeconds{Seconds{static_cast<std::int64_t>(whole)}});
    // The step is made on the wall clock, not by adding 86400 s. From noon before a one-hour
    // spring change to the next noon is 82800 s.
    auto moved = local + date::days(days);
    return static_cast<double>(toSys(zone_, moved).time_since_epoch().count()) + fraction;
}

}  // namespace roomtrace
