/*
 * Converts finding kinds to text and back through one table, and hashes a finding from its kind
 * and four strings.
 */
#include "Rules/USBSpeedCheck.hpp"

#include <array>
#include <functional>

namespace roomtrace {

namespace {

// Indexed by the numeric value of Kind, so the order must match the enumerators, with values 0 to
// 3.
constexpr std::array<std::string_view, 4> kindTexts = {"belowSpec", "heldBack", "slowerThanBefore",
                                                       "portLostUSB3"};

}  // namespace

std::string_view kindText(USBFinding::Kind kind) { return kindTexts[static_cast<std::size_t>(kind)]; }

std::optional<USBFinding::Kind> kindFromText(std::string_view text) {
    for (std::size_t i = 0; i < kindTexts.size(); ++i) {
        if (kindTexts[i] == text) return static_cast<USBFinding::Kind>(i);
    }
    return std::nullopt;
}

std::size_t USBFindingHash::operator()(const USBFinding& f) const {
    std::hash<std::string> text;
    std::size_t seed = static_cast<std::size_t>(f.kind);
    for (const std::string* part : {&f.key, &f.name, &f.text, &f.why}) {
        // The shifted seed makes the order of the parts count.
        seed ^= text(*part) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    }
    return seed;
}

}  // namespace roomtrace
