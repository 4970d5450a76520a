#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "USBMap.hpp"
#include "USBSpecs.hpp"
#include "USBSpeedCheck.hpp"

namespace roomtrace {

// One line of the USB map: a controller's port or a device under it.
struct USBMapRow {
    // "port<controller>" or the device's key, "@" and its location in hex.
    std::string id;
    int depth = 0;
    std::string title;
    std::string maker;
    std::optional<USBDevice::Role> role;
    std::optional<RatedSpeed> rated;
    std::optional<int> actual;
    bool slowed = false;
    std::optional<std::string> why;
    std::optional<std::string> release;
    std::optional<std::string> outdated;
    std::optional<std::string> latestFirmware;
    std::optional<std::string> firmwareNote;

    bool operator==(const USBMapRow&) const = default;

    // Port rows and their devices depth first, controllers ascending. `memory` and `findings` are those of
    // the same look (the memory before it learned). `midiOnly` keeps MIDI gear and the hubs leading to it.
    static std::vector<USBMapRow> build(const USBMap& map, const USBMemory& memory, const USBSpecs& specs,
                                        const std::vector<USBFinding>& findings, double now, bool midiOnly);

    // The command-line listing's text of this row: a port row is a line break and its title; a device row
    // is fixed-width columns followed by the flags and notes.
    std::string listingText() const;
    // The command-line listing's closing block: a line break, then one "SLOW" line per finding, or the
    // all-clear sentence.
    static std::string listingFindings(const std::vector<USBFinding>& findings);
};

// Column widths of the listing count UTF-16 code units, as the platform's padding always has.
namespace UTF16 {
// UTF-16 code units of a UTF-8 text; a byte that is not valid UTF-8 counts as one unit.
std::size_t length(std::string_view text);
// Padded with blanks to exactly `width` units, or cut to `width` units. A cut through a character that
// needs two units leaves U+FFFD in its first unit.
std::string fitted(std::string_view text, std::size_t width);
}  // namespace UTF16

}  // namespace roomtrace
