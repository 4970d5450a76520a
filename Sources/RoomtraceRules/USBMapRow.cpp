/*
 * Flattens a USB map into display rows and formats them for the command-line listing. Building
 * goes in two passes: the first collects the locations to show, with the ancestors that lead to
 * them, and the second walks each controller's tree depth first and emits rows for those locations
 * only. A shared context carries the lookups, the findings' explanations and the growing row list
 * through the walk. The text side then pads or cuts columns by UTF-16 units, stepping through the
 * UTF-8 one character at a time.
 */
#include "USBMapRow.hpp"

#include <algorithm>
#include <map>
#include <set>

namespace roomtrace {

namespace {

// The three columns together take 80 units; flags and notes follow unpadded.
constexpr std::size_t titleWidth = 44;
constexpr std::size_t ratedWidth = 22;
constexpr std::size_t actualWidth = 14;
constexpr std::string_view replacementCharacter = "\xEF\xBF\xBD";

// One UTF-8 sequence at the start of `text`: its length in bytes and in UTF-16 units.
struct Step {
    std::size_t bytes;
    std::size_t units;
};

// The text must not be empty. At least one byte is always consumed, which is what ends the loops
// in length and fitted. Examples: C3 A9 is 2 bytes and 1 unit; a sequence led by F0 is 4 bytes and
// 2 units.
Step stepAt(std::string_view text) {
    auto lead = static_cast<unsigned char>(text[0]);
    std::size_t bytes = lead < 0x80           ? 1
                        : (lead >> 5) == 0x6  ? 2
                        : (lead >> 4) == 0xE  ? 3
                        : (lead >> 3) == 0x1E ? 4
                                              : 0;
    // Also catches a sequence cut off by the end of the text, before the loop below could read
    // past it.
    if (bytes == 0 || bytes > text.size()) return {1, 1};
    for (std::size_t i = 1; i < bytes; ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) return {1, 1};
    }
    return {bytes, bytes == 4 ? 2u : 1u};
}

// The tree's links, found once per build: asking the map for each device's children and ancestors scans
// every device each time, which on a full bus of 127 devices costs more than the rest of the listing.
struct TreeIndex {
    std::map<std::uint32_t, const USBDevice*> byLocation;  // the first device at each location, as `device`
    std::map<std::uint32_t, std::vector<const USBDevice*>> children;  // in the map's order, as `children`
    std::map<std::uint32_t, std::optional<std::uint32_t>> parentOf;

    // Stores pointers into map.devices, so the map must outlive the index and its device list must
    // not change meanwhile.
    explicit TreeIndex(const USBMap& map) {
        for (const USBDevice& d : map.devices) {
            byLocation.try_emplace(d.location, &d);
            auto parent = d.parentLocation();
            parentOf.try_emplace(d.location, parent);
            if (parent) children[*parent].push_back(&d);
        }
    }

    // Locations of the device's ancestors, nearest first, at most 8 as `USBMap::chain`.
    std::vector<std::uint32_t> chain(const USBDevice& device) const {
        std::vector<std::uint32_t> out;
        auto next = device.parentLocation();
        while (next && out.size() < 8) {
            auto found = byLocation.find(*next);
            if (found == byLocation.end()) break;
            out.push_back(*next);
            // at() cannot throw here: each location in byLocation was entered in parentOf by the
            // same constructor step.
            next = parentOf.at(*next);
        }
        return out;
    }

    const std::vector<const USBDevice*>& childrenOf(std::uint32_t location) const {
        // Static, so the reference returned for a device without children stays valid after the
        // call.
        static const std::vector<const USBDevice*> none;
        auto found = children.find(location);
        return found == children.end() ? none : found->second;
    }
};

// State of one build call. The references point to its arguments and its local index, so it must
// not outlive that call. Explanations are looked up by device key, kept holds locations.
struct RowContext {
    const USBMap& map;
    const TreeIndex& tree;
    const USBMemory& memory;
    const USBSpecs& specs;
    double now;
    std::map<std::string, std::string> explanations;
    std::set<std::uint32_t> kept;
    std::vector<USBMapRow> rows;
};

std::optional<std::string> outdatedText(const std::optional<USBSpecs::Entry>& entry,
                                        const USBDevice& device) {
    if (!entry || !entry->latestRelease || !USBSpecs::newer(*entry->latestRelease, device.releaseLabel())) {
        return std::nullopt;
    }
    std::string text = *entry->latestRelease + " is out";
    if (entry->latestSource) text += " (" + *entry->latestSource + ")";
    return text;
}

// Unlike outdatedText, this makes no comparison with the device's own release; it tells where the
// newest firmware was found, and the number itself goes into latestFirmware.
std::optional<std::string> firmwareNote(const std::optional<USBSpecs::Entry>& entry) {
    if (!entry || !entry->latestFirmware) return std::nullopt;
    std::string note = "Newest firmware from the maker";
    if (entry->firmwareDate) note += ", " + *entry->firmwareDate;
    if (entry->latestSource) note += ": " + *entry->latestSource;
    return note;
}

USBMapRow deviceRow(const RowContext& context, const USBDevice& device, int depth) {
    RatedSpeed rated = context.specs.rated(device, context.memory, context.now);
    auto explanation = context.explanations.find(device.key());
    bool explained = explanation != context.explanations.end();
    auto entry = context.specs.entry(device);
    USBMapRow row;
    // The key alone repeats for units of one model without serials; the location keeps their rows
    // apart.
    row.id = device.key() + "@" + device.locationHex();
    row.depth = depth;
    row.title = device.name;
    row.maker = device.maker;
    row.role = device.role();
    row.actual = device.speed;
    // A finding marks the row even when the device meets its rated speed (a USB 3 device held to 480 Mbps
    // that its maker rates at 480), so the rows never hide a slow link that the findings name.
    row.slowed = (rated.speed && device.speed < *rated.speed) || explained;
    // A finding's explanation takes precedence over the note of the rated speed. Both this line
    // and the one above read rated, so they must come before it is moved into the row.
    row.why = explained ? explanation->second : rated.note;
    row.rated = std::move(rated);
    if (!device.isHub) row.release = device.releaseLabel();
    row.outdated = outdatedText(entry, device);
    if (entry) row.latestFirmware = entry->latestFirmware;
    row.firmwareNote = firmwareNote(entry);
    return row;
}

void walk(RowContext& context, const USBDevice& device, int depth) {
    // Skipping the whole branch loses no wanted row, because build also keeps the ancestors of
    // each device it keeps.
    if (!context.kept.count(device.location)) return;
    context.rows.push_back(deviceRow(context, device, depth));
    for (const USBDevice* child : context.tree.childrenOf(device.location)) walk(context, *child, depth + 1);
}

// Leaves role, rated and actual unset; listingText recognises a port row by the missing speeds.
USBMapRow portRow(const USBMap& map, std::uint32_t controller) {
    USBMapRow row;
    row.id = "port" + std::to_string(controller);
    row.title = map.portName(controller);
    row.why = "Mac port, USB controller " + std::to_string(controller);
    return row;
}

}  // namespace

std::vector<USBMapRow> USBMapRow::build(const USBMap& map, const USBMemory& memory, const USBSpecs& specs,
                                        const std::vector<USBFinding>& findings, double now, bool midiOnly) {
    TreeIndex tree(map);
    RowContext context{map, tree, memory, specs, now, {}, {}, {}};
    // When several findings share a key, the first one's explanation is used.
    for (const USBFinding& finding : findings) context.explanations.try_emplace(finding.key, finding.why);
    for (const USBDevice& device : map.devices) {
        if (midiOnly && device.role() != USBDevice::Role::midi) continue;
        context.kept.insert(device.location);
        // Keeps the hubs above a match even when they are not MIDI devices themselves; without
        // them walk would stop before reaching it.
        for (std::uint32_t ancestor : tree.chain(device)) context.kept.insert(ancestor);
    }
    for (std::uint32_t controller : map.controllers()) {
        std::vector<const USBDevice*> tops;
        for (const USBDevice& d : map.devices) {
            if (d.controller() == controller && !d.parentLocation() && context.kept.count(d.location)) {
                tops.push_back(&d);
            }
        }
        // Tested before the port row is added, so a controller with nothing to show gets no
        // heading.
        if (tops.empty()) continue;
        context.rows.push_back(portRow(map, controller));
        for (const USBDevice* top : tops) walk(context, *top, 1);
    }
    // rows is a member of a local, which a plain return would copy, hence the explicit move.
    return std::move(context.rows);
}

std::string USBMapRow::listingText() const {
    if (!rated || !actual) return "\n" + title;
    // A negative depth would become a huge count in the unsigned cast, so it is raised to 0 first.
    // Depth 2 indents by four blanks.
    std::string name = std::string(2 * static_cast<std::size_t>(std::max(depth, 0)), ' ') + title + " ";
    if (role) name += "[" + std::string(roleText(*role)) + "]";
    // The role tag is part of the first column, so a long title pushes it out. An unreported speed
    // shows as "now ?".
    std::string line = UTF16::fitted(name, titleWidth) +
                       UTF16::fitted("rated " + rated->label(), ratedWidth) +
                       UTF16::fitted("now " + USBSpeed::shortText(*actual), actualWidth);
    if (slowed) line += "SLOW ";
    line += "(" + rated->sourceLabel() + ")";
    if (release) line += "  release " + *release;
    if (latestFirmware) line += "  latest " + *latestFirmware;
    if (outdated) line += "  UPDATE: " + *outdated;
    return line;
}

std::string USBMapRow::listingFindings(const std::vector<USBFinding>& findings) {
    if (findings.empty()) return "\nAll links at the speed their devices can do.";
    std::string text;
    // Adds the full stop between the two parts itself, so finding.text is expected without one.
    for (const USBFinding& finding : findings) text += "\nSLOW  " + finding.text + ". " + finding.why;
    return text;
}

std::size_t UTF16::length(std::string_view text) {
    std::size_t units = 0;
    while (!text.empty()) {
        Step step = stepAt(text);
        units += step.units;
        text.remove_prefix(step.bytes);
    }
    return units;
}

std::string UTF16::fitted(std::string_view text, std::size_t width) {
    std::string out;
    std::size_t units = 0;
    while (!text.empty() && units < width) {
        Step step = stepAt(text);
        // Only a two-unit character can overshoot, with one unit left. At width 3, "ab" and an
        // emoji give "ab" and U+FFFD, which fills the last unit.
        if (units + step.units > width) {
            out += replacementCharacter;
            units = width;
            break;
        }
        out.append(text.substr(0, step.bytes));
        units += step.units;
        text.remove_prefix(step.bytes);
    }
    // units never exceeds width here, so the unsigned subtraction cannot wrap.
    return out + std::string(width - units, ' ');
}

}  // namespace roomtrace
