#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Event.hpp"
#include "EventKinds.hpp"
#include "USBMap.hpp"
#include "USBSpecs.hpp"

namespace roomtrace {

// The fastest speeds seen per device key and per controller, kept for 30 days.
struct USBMemory {
    struct Best {
        int speed = 0;
        std::string name;
        // Seconds since 1970.
        double seen = 0;

        bool operator==(const Best&) const = default;
    };

    // Keyed by USBDevice::key().
    std::map<std::string, Best> best;
    // Keyed by the controller number in decimal.
    std::map<std::string, Best> portBest;

    static constexpr double forgetAfter = 2'592'000;
    // Meta key of the stored form.
    static constexpr std::string_view metaKey = "usb:memory";

    bool operator==(const USBMemory&) const = default;

    static bool isFresh(const Best& entry, double now);

    // Records the speeds of one look; stale entries are dropped.
    void learn(const USBMap& map, double now);

    // The stored JSON form ("seen" as seconds since 2001-01-01 UTC).
    std::string encode() const;
    // Absent when the text is not a stored memory.
    static std::optional<USBMemory> decode(std::string_view text);
    // The stored memory, or an empty one when the value is missing or does not decode.
    static USBMemory decodeOrEmpty(const std::optional<std::string>& text);
};

// One slow link.
struct USBFinding {
    enum class Kind { belowSpec, heldBack, slowerThanBefore, portLostUSB3 };

    Kind kind = Kind::belowSpec;
    // The device key, or "port:<controller>" for a port finding.
    std::string key;
    std::string name;
    // One line saying what is slow.
    std::string text;
    // The likely cause.
    std::string why;

    bool operator==(const USBFinding&) const = default;
};

// "belowSpec", "heldBack", "slowerThanBefore", "portLostUSB3".
std::string_view kindText(USBFinding::Kind kind);
std::optional<USBFinding::Kind> kindFromText(std::string_view text);

struct USBFindingHash {
    std::size_t operator()(const USBFinding& finding) const;
};

namespace USBSpeedCheck {
// The slow links of one look, judged against the memory as it stood before the look.
std::vector<USBFinding> findings(const USBMap& map, const USBMemory& memory, double now,
                                 const USBSpecs& specs);

// USB_SPEED, USB_SLOW and USB_OK events between the previous look (absent before the first) and this one.
std::vector<Event> changes(const std::optional<USBMap>& oldMap, const USBMap& newMap,
                           const std::vector<USBFinding>& oldFindings,
                           const std::vector<USBFinding>& newFindings, double now);
}  // namespace USBSpeedCheck

}  // namespace roomtrace
