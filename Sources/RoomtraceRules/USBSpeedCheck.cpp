/*
 * Finds USB links that run slower than they should and turns the differences between two looks
 * into events. A device is judged by its table entry, then its USB version, then its remembered
 * best; controllers come last, because a device finding on one silences the port finding.
 * USBMemory holds those bests, learns from a look, drops what has aged out and converts itself to
 * and from stored JSON. changes works only on the maps and findings handed to it, and matches
 * findings by key.
 */
#include "USBSpeedCheck.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <unordered_map>

namespace roomtrace {

namespace {

using nlohmann::json;

// Indexed by the numeric value of USBFinding::Kind, and searched to turn a text back into a kind,
// so the order must follow the enum.
constexpr std::array<std::string_view, 4> kindTexts = {"belowSpec", "heldBack", "slowerThanBefore",
                                                       "portLostUSB3"};

// The stored "seen" counts from 2001-01-01 00:00:00 UTC, the reference date of the stored format.
constexpr double referenceDateSince1970 = 978'307'200;
constexpr int usb3Bcd = 0x0300;
// Codes up to this one are 480 Mbps or slower.
constexpr int usb2Fastest = USBSpeed::high;
constexpr std::string_view macPortPrefix = "Mac USB port";
constexpr std::string_view portKeyPrefix = "port:";

// Yields nothing unless all three members are there with the right types; further members are
// ignored. A stored "seen" of 0 becomes 978307200 in memory, and tableJson subtracts the same
// offset again.
std::optional<USBMemory::Best> bestFrom(const json& object) {
    if (!object.is_object()) return std::nullopt;
    auto speed = object.find("speed");
    auto name = object.find("name");
    auto seen = object.find("seen");
    if (speed == object.end() || name == object.end() || seen == object.end()) return std::nullopt;
    if (!speed->is_number_integer() || !name->is_string() || !seen->is_number()) return std::nullopt;
    // The range is checked before the narrowing to int below. Unsigned values get their own
    // comparison, since a huge one read as int64 could wrap into the allowed range.
    bool fits = speed->is_number_unsigned()
                    ? speed->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT_MAX)
                    : speed->get<std::int64_t>() >= INT_MIN && speed->get<std::int64_t>() <= INT_MAX;
    if (!fits) return std::nullopt;
    return USBMemory::Best{speed->get<int>(), name->get<std::string>(),
                           seen->get<double>() + referenceDateSince1970};
}

// On failure the table may already hold the members read before the bad one, so the caller must
// discard it, as decode does.
bool tableFrom(const json& document, const char* key, std::map<std::string, USBMemory::Best>& table) {
    auto it = document.find(key);
    if (it == document.end() || !it->is_object()) return false;
    for (const auto& [member, value] : it->items()) {
        auto entry = bestFrom(value);
        if (!entry) return false;
        table[member] = *entry;
    }
    return true;
}

nlohmann::ordered_json tableJson(const std::map<std::string, USBMemory::Best>& table) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (const auto& [key, entry] : table) {
        out[key] = {
            {"speed", entry.speed}, {"name", entry.name}, {"seen", entry.seen - referenceDateSince1970}};
    }
    return out;
}

// Gives INT_MIN when no device sits on the controller, which is below any real speed.
int fastestOn(const USBMap& map, std::uint32_t controller) {
    int fastest = INT_MIN;
    for (const USBDevice& d : map.devices) {
        if (d.controller() == controller) fastest = std::max(fastest, d.speed);
    }
    return fastest;
}

// The nearest ancestor slower than `speed`; the likely bottleneck of a slow link.
std::optional<USBDevice> firstSlower(const USBMap& map, const USBDevice& device, int speed) {
    for (const USBDevice& hop : map.chain(device)) {
        if (hop.speed < speed) return hop;
    }
    return std::nullopt;
}

// Running exactly at the rated speed is no finding. An entry without a speed leaves the device to
// the later checks.
std::optional<USBFinding> belowSpec(const USBMap& map, const USBDevice& d, const USBSpecs& specs) {
    auto entry = specs.entry(d);
    if (!entry || !entry->speed || d.speed >= *entry->speed) return std::nullopt;
    int rated = *entry->speed;
    // Hops are compared with the rated speed, not the current one: a hub running as slowly as the
    // device is the bottleneck looked for, yet it is not slower than the device itself.
    auto hop = firstSlower(map, d, rated);
    std::string why =
        hop ? "It sits behind " + hop->name + " at " + USBSpeed::shortText(hop->speed) + "."
            : "Nothing between it and the Mac is slower, so the cable or port is the likely limit.";
    return USBFinding{
        USBFinding::Kind::belowSpec, d.key(), d.name,
        d.name + " runs at " + USBSpeed::shortText(d.speed) + ", rated " + USBSpeed::shortText(rated), why};
}

// Needs no table and no memory: the declared version alone promises more than USB 2 speed.
std::optional<USBFinding> heldBack(const USBMap& map, const USBDevice& d) {
    if (d.bcd < usb3Bcd || d.speed > usb2Fastest) return std::nullopt;
    auto hop = firstSlower(map, d, USBSpeed::superSpeed);
    std::string why = "It is a USB " + d.version() + " device. ";
    why +=
        hop ? "It sits behind " + hop->name +
                  ", which runs at USB 2 speed: that hub is USB 2 only, or the cable feeding it is."
            : "Nothing between it and the Mac is slow, so its cable or the port only does USB 2. Try a USB 3 "
              "(SuperSpeed) cable.";
    return USBFinding{USBFinding::Kind::heldBack, d.key(), d.name,
                      d.name + " is held back to " + USBSpeed::shortText(d.speed), why};
}

std::optional<USBFinding> slowerThanBefore(const USBMap& map, const USBDevice& d, const USBMemory& memory,
                                           double now) {
    auto remembered = memory.best.find(d.key());
    if (remembered == memory.best.end()) return std::nullopt;
    int before = remembered->second.speed;
    // An equal speed is no finding, and a best that has aged out is no longer held against the
    // device.
    if (d.speed >= before || !USBMemory::isFresh(remembered->second, now)) return std::nullopt;
    auto hop = firstSlower(map, d, before);
    std::string why =
        USBSpeed::shortText(d.speed) + " now, " + USBSpeed::shortText(before) + " when last at its best. ";
    why += hop ? "It now reaches the Mac through " + hop->name + " at " + USBSpeed::shortText(hop->speed) +
                     ". A different cable, hub or port is the likely cause."
               : "Same path to the Mac, so the cable or the port it is plugged into is the likely cause.";
    return USBFinding{USBFinding::Kind::slowerThanBefore, d.key(), d.name,
                      d.name + " is running slower than before", why};
}

// Reports a controller whose devices have all dropped to USB 2 speed after a fresh memory of
// something faster. One device still above that speed is enough to rule it out.
std::optional<USBFinding> portLost(const USBMap& map, std::uint32_t controller, const USBMemory& memory,
                                   double now, const std::set<std::string>& flagged) {
    auto remembered = memory.portBest.find(std::to_string(controller));
    if (remembered == memory.portBest.end()) return std::nullopt;
    const USBMemory::Best& before = remembered->second;
    if (before.speed <= usb2Fastest || !USBMemory::isFresh(before, now)) return std::nullopt;
    int fastest = fastestOn(map, controller);
    if (fastest > usb2Fastest) return std::nullopt;
    // A finding on one of its own devices already covers the slowdown, so the port is not reported
    // a second time.
    for (const USBDevice& d : map.devices) {
        if (d.controller() == controller && flagged.count(d.key())) return std::nullopt;
    }
    // Only a named dock or Thunderbolt device can lose its fast lane; the Mac's own ports never do.
    if (map.portName(controller) != before.name || before.name.starts_with(macPortPrefix))
        return std::nullopt;
    return USBFinding{USBFinding::Kind::portLostUSB3, std::string(portKeyPrefix) + std::to_string(controller),
                      before.name, before.name + " lost its fast lane",
                      "Everything on it now runs at " + USBSpeed::shortText(fastest) +
                          " or less; it reached " + USBSpeed::shortText(before.speed) +
                          " before. The cable from the Mac to it is likely USB 2 only, or it is in a "
                          "different port."};
}

// Two devices with the same key on different ports stay apart, because the location is part of the
// text.
std::string identity(const USBDevice& d) { return d.key() + "@" + d.locationHex(); }

bool holdsKey(const std::vector<USBFinding>& findings, const std::string& key) {
    return std::any_of(findings.begin(), findings.end(), [&](const USBFinding& f) { return f.key == key; });
}

}  // namespace

std::string_view kindText(USBFinding::Kind kind) { return kindTexts[static_cast<std::size_t>(kind)]; }

std::optional<USBFinding::Kind> kindFromText(std::string_view text) {
    for (std::size_t i = 0; i < kindTexts.size(); ++i) {
        if (kindTexts[i] == text) return static_cast<USBFinding::Kind>(i);
    }
    return std::nullopt;
}

// Covers the same fields as the defaulted equality, so equal findings hash alike. The running seed
// is shifted into each step, which makes the position of a text count as well as its content.
std::size_t USBFindingHash::operator()(const USBFinding& f) const {
    std::hash<std::string> text;
    std::size_t seed = static_cast<std::size_t>(f.kind);
    for (const std::string* part : {&f.key, &f.name, &f.text, &f.why}) {
        seed ^= text(*part) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    }
    return seed;
}

// An entry exactly 2,592,000 seconds old is already stale. One dated after `now`, as when the
// clock was set back, gives a negative age and counts as fresh.
bool USBMemory::isFresh(const Best& entry, double now) { return now - entry.seen < forgetAfter; }

void USBMemory::learn(const USBMap& map, double now) {
    auto record = [now](std::map<std::string, Best>& table, const std::string& key, int speed,
                        const std::string& name) {
        auto it = table.find(key);
        // Only a fresh and strictly faster entry is kept, together with its old time. An equal
        // speed is written again, which renews its time; a stale entry gives way even to a slower
        // speed. So a best that is not reached again ages out instead of being held for good.
        if (it != table.end() && isFresh(it->second, now) && it->second.speed > speed) return;
        table[key] = Best{speed, name, now};
    };
    // When devices share a key, the fastest of the look stays, since an entry recorded a moment
    // ago is fresh.
    for (const USBDevice& d : map.devices) record(best, d.key(), d.speed, d.name);
    for (std::uint32_t controller : map.controllers()) {
        record(portBest, std::to_string(controller), fastestOn(map, controller), map.portName(controller));
    }
    // What was just recorded has age 0 and stays; this removes entries for devices and controllers
    // that have not been seen for long. The loop goes over pointers so that the members themselves
    // are changed, not copies.
    for (auto* table : {&best, &portBest}) {
        std::erase_if(*table, [now](const auto& item) { return !isFresh(item.second, now); });
    }
}

std::string USBMemory::encode() const {
    nlohmann::ordered_json document{{"best", tableJson(best)}, {"portBest", tableJson(portBest)}};
    // Invalid UTF-8, for instance in a device name, is replaced rather than making dump throw.
    std::string text = document.dump(-1, ' ', false, json::error_handler_t::replace);
    // The stored form escapes "/" as "\/"; outside strings a JSON text has no "/".
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '/') out += '\\';
        out += c;
    }
    return out;
}

std::optional<USBMemory> USBMemory::decode(std::string_view text) {
    json document = json::parse(text, nullptr, false);
    if (document.is_discarded() || !document.is_object()) return std::nullopt;
    USBMemory memory;
    // Both tables must be present and sound. One bad entry rejects the whole memory, so a
    // half-filled one never leaves this method.
    if (!tableFrom(document, "best", memory.best) || !tableFrom(document, "portBest", memory.portBest)) {
        return std::nullopt;
    }
    return memory;
}

USBMemory USBMemory::decodeOrEmpty(const std::optional<std::string>& text) {
    if (!text) return {};
    return decode(*text).value_or(USBMemory{});
}

namespace USBSpeedCheck {

// Gives at most one finding per device, in map order, followed by those for the controllers.
std::vector<USBFinding> findings(const USBMap& map, const USBMemory& memory, double now,
                                 const USBSpecs& specs) {
    std::vector<USBFinding> out;
    std::set<std::string> flagged;
    for (const USBDevice& d : map.devices) {
        auto finding = belowSpec(map, d, specs);
        if (!finding) finding = heldBack(map, d);
        // The memory is kept per key, so a device whose key was already flagged in this look is
        // not compared with it again. The two checks above have no such limit and can report
        // devices that share a key separately.
        if (!finding && !flagged.count(d.key())) finding = slowerThanBefore(map, d, memory, now);
        if (!finding) continue;
        // The key is copied before the next line moves the finding away.
        flagged.insert(finding->key);
        out.push_back(std::move(*finding));
    }
    // Runs after the device loop because portLost needs the complete set of flagged keys.
    for (std::uint32_t controller : map.controllers()) {
        if (auto finding = portLost(map, controller, memory, now, flagged))
            out.push_back(std::move(*finding));
    }
    return out;
}

// Without an old map no speed events arise, but the findings are still compared, so a first look
// can report slow links.
std::vector<Event> changes(const std::optional<USBMap>& oldMap, const USBMap& newMap,
                           const std::vector<USBFinding>& oldFindings,
                           const std::vector<USBFinding>& newFindings, double now) {
    std::vector<Event> out;
    auto event = [&](std::string_view kind, std::vector<std::string> fields) {
        out.emplace_back(now, Source::roomTrace, std::string(kind), std::move(fields));
    };
    if (oldMap) {
        // A device's identity includes its location: a device that moved ports is a different link.
        std::unordered_map<std::string, const USBDevice*> before;
        // try_emplace keeps the first of two devices with the same identity. The stored pointers
        // refer into the caller's old map, which stays unchanged for the whole call.
        for (const USBDevice& d : oldMap->devices) before.try_emplace(identity(d), &d);
        for (const USBDevice& d : newMap.devices) {
            auto it = before.find(identity(d));
            if (it == before.end() || it->second->speed == d.speed) continue;
            event(EventKind::usbSpeed, {d.name, USBSpeed::shortText(it->second->speed),
                                        USBSpeed::shortText(d.speed), d.locationHex()});
        }
    }
    // Only keys are compared: a finding that changes its kind or wording but keeps its key raises
    // no new event, and no usbOk either.
    for (const USBFinding& f : newFindings) {
        if (!holdsKey(oldFindings, f.key)) event(EventKind::usbSlow, {f.name, f.text, f.why, f.key});
    }
    for (const USBFinding& f : oldFindings) {
        if (holdsKey(newFindings, f.key)) continue;
        // The device is looked up by key alone, so one that moved to another port and lost its
        // finding counts as fixed. A port finding carries a controller key, not a device key, so
        // it is reported as fixed without depending on this search.
        bool present = std::any_of(newMap.devices.begin(), newMap.devices.end(),
                                   [&](const USBDevice& d) { return d.key() == f.key; });
        event(EventKind::usbOk,
              {f.name, f.key, present || f.kind == USBFinding::Kind::portLostUSB3 ? "fixed" : "unplugged"});
    }
    return out;
}

}  // namespace USBSpeedCheck

}  // namespace roomtrace
