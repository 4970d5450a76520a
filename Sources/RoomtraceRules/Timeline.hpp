#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Event.hpp"
#include "EventKinds.hpp"

namespace roomtrace {

// One readable line of what happened.
struct TimelineItem {
    enum class Level { info, good, warn, bad };

    double time = 0;
    Level level = Level::info;
    std::string text;
    std::optional<std::string> why;

    bool operator==(const TimelineItem&) const = default;

    // "HH:mm:ss <level> <text>", then " | <why>" when there is a reason; the time in `calendar`'s zone.
    std::string description(const LogTime& calendar) const;

    static std::string_view levelText(Level level);
    // Exactly "info", "good", "warn" or "bad"; nothing else.
    static std::optional<Level> levelFromText(std::string_view text);
};

namespace Timeline {

// The process label the process watchers give Logic Pro.
inline constexpr std::string_view logicLabel = "Logic Pro";

// The largest step between two CS12 attaches of one reset group.
inline constexpr double resetGroup = 3;
// How long before a reset group a MIDI port change may lie to be named as its cause.
inline constexpr double causeWindow = 5;

// Whether a device name is a hub, host controller, network adapter or nameless entry, which is never the
// device a user cares about: the name holds, letters compared without case, one of hub, xhci, root,
// "lan" ending a word, 10_100, 10/100, rtl and a digit, composite, iousbhostdevice, extreme pro, gnet or
// unnamed, or begins with "usb", a blank and a digit. One look at each character, so a name of any length
// costs time in proportion to its length; holds no state.
bool isInfra(std::string_view name);

// "1 <word>", else "<n> <word>s".
std::string plural(std::int64_t n, std::string_view word);

// An overload event's count: field 0 as a decimal integer (optional sign, digits only), else 1.
std::int64_t overloadCount(const Event& event);

// The local "yyyy-MM-dd HH:mm:ss.SSS" text of a time; times beyond any calendar are held to its ends.
std::string localText(const LogTime& calendar, double time);

// The readable lines of `events` (ascending by time), ascending by time; equal times keep the order in
// which the lines were made.
std::vector<TimelineItem> build(const std::vector<Event>& events);

}  // namespace Timeline

}  // namespace roomtrace
