/*
 * Reads and writes a JSON table of maker-stated USB speeds, compares dotted version texts and
 * rates how fast a device can run. decode sends the parsed entries through helpers that throw
 * BadSpecs, and catches it itself, so a bad entry reaches the caller only as an empty table. rated
 * weighs its evidence in a fixed order: the table, a USB 1 version, a remembered speed, then the
 * floor for USB 3. Its result carries the speed, the kind of evidence and a sentence for display.
 */
#include "USBSpecs.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <iterator>
#include <nlohmann/json.hpp>

#include "USBSpeedCheck.hpp"

namespace roomtrace {

namespace {

using nlohmann::json;

// Stops the decoding of the whole table: one bad entry makes the file unusable.
struct BadSpecs {};

// Indexed by the numeric value of RatedSpeed::Source, as is sourceLabels: both must keep the
// enum's order and length, since the lookups check no bounds.
constexpr std::array<std::string_view, 4> sourceTexts = {"makerSpec", "usbVersion", "fastestSeen", "unknown"};
constexpr std::array<std::string_view, 4> sourceLabels = {"Maker spec", "USB limit", "Fastest seen",
                                                          "Not known"};
constexpr std::string_view unknownSpeedLabel = "12 or 480 Mbps";

// USB 3 devices declare 3.0 or later; 1.x devices top out at 12 Mbps.
constexpr int usb3Bcd = 0x0300;
constexpr int lowestUsb1Bcd = 0x0001;
constexpr int highestUsb1Bcd = 0x01FF;
// Only a remembered 10 Gbps or more can lift a USB 3 device above its 5 Gbps floor.
constexpr int fastestSeenLiftsUsb3From = 4;

int integer(const json& value) {
    // The parser stores integers without a minus sign as unsigned. They are tested first, because
    // one beyond the signed 64-bit range would wrap if read as int64. 2147483648, one past
    // INT_MAX, is refused here; a float such as 5.0 is refused below.
    if (value.is_number_unsigned()) {
        auto n = value.get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(INT_MAX)) throw BadSpecs{};
        return static_cast<int>(n);
    }
    if (!value.is_number_integer()) throw BadSpecs{};
    auto n = value.get<std::int64_t>();
    if (n < INT_MIN || n > INT_MAX) throw BadSpecs{};
    return static_cast<int>(n);
}

// A null value counts as present here and is refused afterwards by integer or text. The reference
// points into the parsed document, so it is good only while that document lives.
const json& required(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) throw BadSpecs{};
    return *it;
}

std::string text(const json& value) {
    if (!value.is_string()) throw BadSpecs{};
    return value.get<std::string>();
}

// A missing key and null both mean "not given".
const json* optional(const json& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() || it->is_null() ? nullptr : &*it;
}

// Only absence and null give nullopt; a value of another type still throws and so voids the whole
// table.
std::optional<std::string> optionalText(const json& object, const char* key) {
    const json* value = optional(object, key);
    return value ? std::optional(text(*value)) : std::nullopt;
}

USBSpecs::Entry entryFrom(const json& object) {
    if (!object.is_object()) throw BadSpecs{};
    USBSpecs::Entry entry;
    entry.vendor = integer(required(object, "vendor"));
    entry.product = integer(required(object, "product"));
    entry.name = text(required(object, "name"));
    entry.source = text(required(object, "source"));
    if (const json* speed = optional(object, "speed")) entry.speed = integer(*speed);
    entry.wording = optionalText(object, "wording");
    entry.latestFirmware = optionalText(object, "latestFirmware");
    entry.firmwareDate = optionalText(object, "firmwareDate");
    entry.latestRelease = optionalText(object, "latestRelease");
    entry.latestSource = optionalText(object, "latestSource");
    return entry;
}

// A version part as a whole decimal number with an optional sign; anything else counts as 0.
std::int64_t versionPart(std::string_view part) {
    bool plus = !part.empty() && part.front() == '+';
    if (plus) part.remove_prefix(1);
    // from_chars takes a minus sign but no plus, which is why the plus was cut off above. Without
    // this test "+-3" would then read as -3; it counts as 0, while "+3" gives 3 and "-3" gives -3.
    if (part.empty() || part.front() == '+' || (plus && part.front() == '-')) return 0;
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
    // The end must be reached too: "5b" parses as 5 but stops at the b, so it counts as 0, as does
    // a number too large for 64 bits.
    return error == std::errc() && end == part.data() + part.size() ? value : 0;
}

std::vector<std::int64_t> versionParts(std::string_view version) {
    std::vector<std::int64_t> parts;
    while (true) {
        auto dot = version.find('.');
        auto part = version.substr(0, dot);
        // Empty parts are dropped, not counted as 0: "1..2" gives 1, 2, while "1.x.2" gives 1, 0,
        // 2.
        if (!part.empty()) parts.push_back(versionPart(part));
        if (dot == std::string_view::npos) break;
        version.remove_prefix(dot + 1);
    }
    return parts;
}

std::string deviceWord(const USBDevice& device) { return "A USB " + device.version() + " device"; }

}  // namespace

std::string_view sourceText(RatedSpeed::Source source) {
    return sourceTexts[static_cast<std::size_t>(source)];
}

std::string RatedSpeed::label() const {
    return speed ? USBSpeed::shortText(*speed) : std::string(unknownSpeedLabel);
}

std::string RatedSpeed::sourceLabel() const {
    return std::string(sourceLabels[static_cast<std::size_t>(source)]);
}

USBSpecs USBSpecs::decode(std::string_view text) {
    // With exceptions switched off, a syntax error comes back as a discarded value, which the next
    // line tests for.
    json document = json::parse(text, nullptr, false);
    if (document.is_discarded() || !document.is_object()) return {};
    try {
        const json& list = required(document, "entries");
        if (!list.is_array()) return {};
        USBSpecs specs;
        for (const json& item : list) specs.entries.push_back(entryFrom(item));
        return specs;
    } catch (const BadSpecs&) {
        return {};
    }
}

std::string USBSpecs::encode() const {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const Entry& e : entries) {
        // ordered_json writes keys in the order they are added, so the output is stable. Values
        // that are not given leave their key out, which decode reads back as not given.
        nlohmann::ordered_json item{{"vendor", e.vendor}, {"product", e.product}, {"name", e.name}};
        if (e.speed) item["speed"] = *e.speed;
        item["source"] = e.source;
        auto put = [&item](const char* key, const std::optional<std::string>& value) {
            if (value) item[key] = *value;
        };
        put("wording", e.wording);
        put("latestFirmware", e.latestFirmware);
        put("firmwareDate", e.firmwareDate);
        put("latestRelease", e.latestRelease);
        put("latestSource", e.latestSource);
        list.push_back(std::move(item));
    }
    // The replace handler swaps invalid UTF-8 for the replacement character; the default handler
    // would throw.
    return nlohmann::ordered_json{{"entries", list}}.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<USBSpecs::Entry> USBSpecs::entry(const USBDevice& device) const {
    // Searching from the back makes a later duplicate win. It wins whole: a later entry without a
    // speed hides an earlier one that has it.
    auto match = std::find_if(entries.rbegin(), entries.rend(), [&](const Entry& e) {
        return e.vendor == device.vendor && e.product == device.product;
    });
    return match == entries.rend() ? std::nullopt : std::optional(*match);
}

bool USBSpecs::newer(std::string_view a, std::string_view b) {
    auto left = versionParts(a);
    auto right = versionParts(b);
    // The shorter version is padded with zeros, so "1.2" and "1.2.0" are equal and neither is
    // newer. Parts compare as numbers: "1.10" is newer than "1.9" because 10 > 9.
    for (std::size_t i = 0; i < std::max(left.size(), right.size()); ++i) {
        std::int64_t x = i < left.size() ? left[i] : 0;
        std::int64_t y = i < right.size() ? right[i] : 0;
        if (x != y) return x > y;
    }
    return false;
}

RatedSpeed USBSpecs::rated(const USBDevice& device, const USBMemory& memory, double now) const {
    using Source = RatedSpeed::Source;
    // An entry without a speed settles nothing here, and the rating goes on to the evidence below.
    if (auto stated = entry(device); stated && stated->speed) {
        std::string note = USBSpeed::shortText(*stated->speed) + " per the maker";
        if (stated->wording) note += ": \"" + *stated->wording + "\"";
        note += " (" + stated->source + ")";
        return {*stated->speed, Source::makerSpec, note};
    }
    // A declared version of 0 lies outside this range, so such a device can still be rated by
    // memory or end as unknown.
    if (device.bcd >= lowestUsb1Bcd && device.bcd <= highestUsb1Bcd) {
        return {USBSpeed::full, Source::usbVersion, deviceWord(device) + ": 12 Mbps is its top speed"};
    }
    auto seen = memory.best.find(device.key());
    if (seen != memory.best.end() && USBMemory::isFresh(seen->second, now)) {
        int speed = seen->second.speed;
        if (device.bcd < usb3Bcd) {
            return {speed, Source::fastestSeen,
                    deviceWord(device) + "; the fastest it has run here is " + USBSpeed::shortText(speed)};
        }
        // A USB 3 device remembered at a lower speed is not rated down to it: it falls through to
        // the 5 Gbps floor.
        if (speed >= fastestSeenLiftsUsb3From) {
            return {speed, Source::fastestSeen,
                    deviceWord(device) + ", seen at " + USBSpeed::shortText(speed) + " here"};
        }
    }
    if (device.bcd >= usb3Bcd) {
        return {USBSpeed::superSpeed, Source::usbVersion, deviceWord(device) + ": at least 5 Gbps"};
    }
    return {std::nullopt, Source::unknown,
            deviceWord(device) + ": 12 or 480 Mbps, the maker's spec would say which"};
}

}  // namespace roomtrace
