#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "USBMap.hpp"

namespace roomtrace {

struct USBMemory;

// What a device can do, how that was judged, and one sentence explaining it.
struct RatedSpeed {
    enum class Source { makerSpec, usbVersion, fastestSeen, unknown };

    std::optional<int> speed;
    Source source = Source::unknown;
    std::string note;

    bool operator==(const RatedSpeed&) const = default;

    // The short speed text, or "12 or 480 Mbps" when the speed cannot be told.
    std::string label() const;
    // "Maker spec", "USB limit", "Fastest seen" or "Not known".
    std::string sourceLabel() const;
};

// "makerSpec", "usbVersion", "fastestSeen", "unknown".
std::string_view sourceText(RatedSpeed::Source source);

// The user's hand-kept table of maker-stated speeds and newest firmware (usb-specs.json).
struct USBSpecs {
    struct Entry {
        int vendor = 0;
        int product = 0;
        std::string name;
        std::string source;
        std::optional<int> speed;
        std::optional<std::string> wording;
        std::optional<std::string> latestFirmware;
        std::optional<std::string> firmwareDate;
        std::optional<std::string> latestRelease;
        std::optional<std::string> latestSource;

        bool operator==(const Entry&) const = default;
    };

    std::vector<Entry> entries;

    USBSpecs() = default;
    explicit USBSpecs(std::vector<Entry> entries) : entries(std::move(entries)) {}

    bool operator==(const USBSpecs&) const = default;

    // Decodes the file's text; any fault anywhere gives an empty table, never a partial one.
    static USBSpecs decode(std::string_view text);
    // The file's JSON form.
    std::string encode() const;

    // The last entry with the device's vendor and product; the serial plays no part.
    std::optional<Entry> entry(const USBDevice& device) const;
    // Whether dotted version text `a` is newer than `b`; non-numeric parts count as 0.
    static bool newer(std::string_view a, std::string_view b);
    RatedSpeed rated(const USBDevice& device, const USBMemory& memory, double now) const;
};

}  // namespace roomtrace
