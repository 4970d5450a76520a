/*
 * Turns the raw numbers of attached USB devices into names, roles and a tree. A device's location
 * holds its whole path, so no links are stored: a parent is found by clearing the last port from
 * the location, and the map scans its device list for matching locations. Constructing a map from
 * a list sorts it and then names the nameless hubs; the lookups and the outline read the list in
 * that order. Speed codes and roles become text through tables indexed by their numeric value.
 */
#include "USBMap.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>

#include "Text.hpp"

namespace roomtrace {

namespace {

constexpr int hubClass = 0x0900;
constexpr int audioControl = 0x0101;
constexpr int audioStreaming = 0x0102;
constexpr int midiStreaming = 0x0103;
// A vendor id, not an interface code like its neighbours; role() tests it together with the code
// below.
constexpr int rolandVendor = 0x0582;
constexpr int rolandMidi = 0xFF03;
constexpr int massStorage = 0x0806;
constexpr int abstractControl = 0x0202;
// Name the registry leaves on a device that reports no product name.
constexpr std::string_view genericName = "IOUSBHostDevice";
// What a device without a product name is called instead: this and its ids, "USB device 1234:abcd".
constexpr std::string_view fallbackPrefix = "USB device ";
// A location has six port groups and each step up clears at least one non-zero group, so five
// ancestors are the most a path can give. The cap is a second bound on the loop in chain().
constexpr std::size_t maxChain = 8;

struct SpeedTexts {
    std::string_view shortText;
    std::string_view label;
};

// The position is the speed code, 0 to 5, so entries must stay in code order. Both lookups take
// their upper limit from the table's size.
constexpr std::array<SpeedTexts, 6> speedTexts = {{
    {"1.5 Mbps", "1.5 Mbps (USB 1 low speed)"},
    {"12 Mbps", "12 Mbps (USB 1 speed)"},
    {"480 Mbps", "480 Mbps (USB 2 speed)"},
    {"5 Gbps", "5 Gbps (USB 3)"},
    {"10 Gbps", "10 Gbps (USB 3)"},
    {"20 Gbps", "20 Gbps (USB 3)"},
}};

// Must keep the order of USBDevice::Role, because roleText and roleFromText convert between
// enumerator and position by a plain cast.
constexpr std::array<std::string_view, 7> roleTexts = {"midi",    "audio",   "hub",  "storage",
                                                       "network", "control", "other"};

// Results longer than 63 characters are cut by snprintf, so use it for short numeric texts and
// join names and serials outside it.
template <typename... Args>
std::string formatted(const char* format, Args... args) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, format, args...);
    return buffer;
}

bool isCandidateForName(const USBDevice& device) {
    return device.name.empty() || USBDevice::isGenericName(device.name);
}

// The child a nameless hub is named after: the first MIDI or audio device, else the fastest.
const USBDevice* namingChild(const std::vector<const USBDevice*>& children) {
    for (const USBDevice* child : children) {
        auto role = child->role();
        if (role == USBDevice::Role::midi || role == USBDevice::Role::audio) return child;
    }
    const USBDevice* fastest = nullptr;
    for (const USBDevice* child : children) {
        // The strict comparison keeps the earlier child when speeds tie, and an unreported speed
        // (-1) loses to any reported one. The result is null only for an empty list.
        if (!fastest || child->speed > fastest->speed) fastest = child;
    }
    return fastest;
}

}  // namespace

std::string USBSpeed::shortText(int code) {
    // The size is cast to int so that -1 is compared as a negative number and caught here instead
    // of turning into a huge index.
    if (code < 0 || code >= static_cast<int>(speedTexts.size())) return "?";
    return std::string(speedTexts[code].shortText);
}

std::string USBSpeed::label(int code) {
    if (code < 0 || code >= static_cast<int>(speedTexts.size())) return "unknown speed";
    return std::string(speedTexts[code].label);
}

std::string_view roleText(USBDevice::Role role) { return roleTexts[static_cast<std::size_t>(role)]; }

// The match is exact, case included, so "MIDI" gives no role.
std::optional<USBDevice::Role> roleFromText(std::string_view text) {
    for (std::size_t i = 0; i < roleTexts.size(); ++i) {
        if (roleTexts[i] == text) return static_cast<USBDevice::Role>(i);
    }
    return std::nullopt;
}

USBDevice USBDevice::make(std::string name, int vendor, int product, std::optional<std::string> serial,
                          int bcd, int speed, std::uint32_t location, std::optional<bool> isHub,
                          std::string maker, std::vector<int> interfaces, int release) {
    // Must run before the return statement moves name and interfaces away. A flag that was given
    // wins over the guess, even false for a name containing "hub".
    bool hub = isHub.value_or(looksLikeHub(name, interfaces));
    return USBDevice{std::move(name), vendor, product,          std::move(serial),     bcd,    speed,
                     location,        hub,    std::move(maker), std::move(interfaces), release};
}

bool USBDevice::looksLikeHub(std::string_view name, const std::vector<int>& interfaces) {
    return ascii::contains(name, "hub") ||
           std::find(interfaces.begin(), interfaces.end(), hubClass) != interfaces.end();
}

// Ids are padded to four lowercase hex digits, the exact form isGenericName accepts: 0x0582 and
// 0x12 give "USB device 0582:0012". Change the two together, or fallback names will pass for real
// ones.
std::string USBDevice::fallbackName(int vendor, int product) {
    return std::string(fallbackPrefix) +
           formatted("%04x:%04x", static_cast<unsigned>(vendor), static_cast<unsigned>(product));
}

bool USBDevice::isGenericName(std::string_view name) {
    if (name == genericName) return true;
    if (!name.starts_with(fallbackPrefix)) return false;
    std::string_view ids = name.substr(fallbackPrefix.size());
    // Four digits, a colon and four digits make nine characters; the length test comes first so
    // that ids[4] exists.
    if (ids.size() != 9 || ids[4] != ':') return false;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i != 4 && !ascii::isDigit(ids[i]) && (ids[i] < 'a' || ids[i] > 'f')) return false;
    }
    return true;
}

bool USBDevice::has(int code) const {
    return std::find(interfaces.begin(), interfaces.end(), code) != interfaces.end();
}

// The first matching test decides, so the order is the priority. A device with both MIDI and audio
// interfaces is midi, and one flagged as a hub that also carries audio is audio. The hub test
// precedes the empty-interfaces test, so a hub that lists no interfaces keeps its role.
USBDevice::Role USBDevice::role() const {
    auto hasClass = [this](int interfaceClass) {
        return std::any_of(interfaces.begin(), interfaces.end(),
                           [&](int code) { return (code >> 8) == interfaceClass; });
    };
    if (has(midiStreaming)) return Role::midi;
    // Class 0xFF is vendor-specific in USB, so this code has a meaning only together with the
    // vendor id.
    if (vendor == rolandVendor && has(rolandMidi)) return Role::midi;
    if (has(audioControl) || has(audioStreaming)) return Role::audio;
    if (isHub) return Role::hub;
    if (interfaces.empty()) return Role::other;
    if (has(massStorage)) return Role::storage;
    auto networkName = [this] {
        return ascii::contains(name, "lan") || ascii::contains(name, "ethernet") ||
               ascii::contains(name, "rtl");
    };
    // Class 2 also covers serial-style control devices, so the class alone is not enough and the
    // name must agree. With interface 0x0202, a "USB LAN" device is network, while one without a
    // network word in its name falls through to control.
    if ((hasClass(2) || hasClass(10)) && networkName()) return Role::network;
    if (hasClass(3) || has(abstractControl)) return Role::control;
    return Role::other;
}

// An empty serial counts as none. Units of one model without serials therefore share a key, and
// whoever must tell them apart has to add the location.
std::string USBDevice::key() const {
    std::string out = formatted("%04x:%04x:", static_cast<unsigned>(vendor), static_cast<unsigned>(product));
    return out + (serial && !serial->empty() ? *serial : "-");
}

// Takes the major number from the high byte and the minor from the next digit, dropping the last
// one: 0x0210 gives "2.1".
std::string USBDevice::version() const { return formatted("%d.%d", bcd >> 8, (bcd >> 4) & 0xF); }

// Printing BCD bytes as hex yields their decimal digits: 0x0123 gives "1.23" and 0x0105 gives
// "1.05".
std::string USBDevice::releaseLabel() const {
    return formatted("%x.%02x", static_cast<unsigned>(release >> 8), static_cast<unsigned>(release & 0xFF));
}

std::string USBDevice::speedLabel() const { return USBSpeed::label(speed); }

std::uint32_t USBDevice::controller() const { return location >> 24; }

std::string USBDevice::locationHex() const { return formatted("%08x", static_cast<unsigned>(location)); }

// For a plain port the last non-zero group is cleared: 0x14210000 gives 0x14200000, which itself
// has no parent. A result is always smaller than the location it came from, so walks up the tree
// end and parents sort before their children.
std::optional<std::uint32_t> USBDevice::parentLocation() const {
    // Index 0 is bits 20-23 and index 5 is bits 0-3.
    auto group = [this](int index) { return (location >> (4 * (5 - index))) & 0xF; };
    // A port of 16 or more is written as a 0 group and the port in the next two groups. When the device's
    // own port is written that way, its parent is the location without those three groups.
    int at = 0, lastStart = -1;
    bool lastWide = false;
    while (at < 6) {
        if (group(at) != 0) {
            lastStart = at++;
            lastWide = false;
        } else if (at + 2 < 6 && group(at + 1) != 0) {
            lastStart = at;
            lastWide = true;
            at += 3;
        } else {
            break;
        }
    }
    bool restZero = true;
    for (int rest = at; rest < 6; ++rest) restZero = restZero && group(rest) == 0;
    if (lastWide && restZero) {
        if (lastStart == 0) return std::nullopt;
        // Example: port 17 behind port 2 is 0x14201100. The wide port starts at group 1, the mask
        // is 0xFFF shifted by 8, and the parent is 0x14200000. The plain rule below would clear
        // one digit only and give 0x14201000.
        return location & ~(std::uint32_t{0xFFF} << (4 * (3 - lastStart)));
    }
    // Tier 1 sits at bits 20-23, tier 6 at bits 0-3; the device's own tier is the last non-zero one.
    for (int tier = 6; tier >= 1; --tier) {
        int shift = 4 * (6 - tier);
        if (((location >> shift) & 0xF) == 0) continue;
        if (tier == 1) return std::nullopt;
        return location & ~(std::uint32_t{0xF} << shift);
    }
    // No port group is set, as in 0x14000000; such a device counts as a root.
    return std::nullopt;
}

bool USBDevice::hasAudio() const { return has(audioStreaming); }

// Mixes every field that operator== compares, so equal devices hash alike. A field added to the
// struct belongs here and in the two JSON functions as well.
std::size_t USBDeviceHash::operator()(const USBDevice& d) const {
    std::size_t seed = 0;
    auto mix = [&seed](std::size_t value) {
        seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    };
    std::hash<std::string> text;
    std::hash<int> number;
    mix(text(d.name));
    mix(number(d.vendor));
    mix(number(d.product));
    // The added 1 is there to tell an empty serial from an absent one, which mixes as 0.
    mix(d.serial ? text(*d.serial) + 1 : 0);
    mix(number(d.bcd));
    mix(number(d.speed));
    mix(std::hash<std::uint32_t>{}(d.location));
    mix(d.isHub);
    mix(text(d.maker));
    for (int code : d.interfaces) mix(number(code));
    mix(d.interfaces.size());
    mix(number(d.release));
    return seed;
}

void to_json(nlohmann::json& json, const USBDevice& d) {
    json = nlohmann::json{{"name", d.name},      {"vendor", d.vendor}, {"product", d.product},
                          {"bcd", d.bcd},        {"speed", d.speed},   {"location", d.location},
                          {"isHub", d.isHub},    {"maker", d.maker},   {"interfaces", d.interfaces},
                          {"release", d.release}};
    if (d.serial) json["serial"] = *d.serial;
}

// Fields are assigned one at a time, so an exception leaves d with those read so far.
void from_json(const nlohmann::json& json, USBDevice& d) {
    d.name = json.at("name").get<std::string>();
    d.vendor = json.at("vendor").get<int>();
    d.product = json.at("product").get<int>();
    // Clears what d held before, as a missing or null "serial" assigns nothing.
    d.serial = std::nullopt;
    if (auto it = json.find("serial"); it != json.end() && !it->is_null()) d.serial = it->get<std::string>();
    d.bcd = json.at("bcd").get<int>();
    d.speed = json.at("speed").get<int>();
    d.location = json.at("location").get<std::uint32_t>();
    d.isHub = json.at("isHub").get<bool>();
    d.maker = json.at("maker").get<std::string>();
    d.interfaces = json.at("interfaces").get<std::vector<int>>();
    d.release = json.at("release").get<int>();
}

USBMap::USBMap(std::vector<USBDevice> list) : devices(std::move(list)) {
    std::stable_sort(devices.begin(), devices.end(),
                     [](const USBDevice& a, const USBDevice& b) { return a.location < b.location; });
    // Parents sort before their children, so every child is still judged by the name it was read with.
    for (USBDevice& device : devices) {
        if (!isCandidateForName(device)) continue;
        std::vector<const USBDevice*> kids;
        for (const USBDevice& other : devices) {
            // Children that still have a generic name cannot name their hub. With two nameless
            // hubs in a row and a named device behind the inner one, the inner becomes "hub inside
            // ..." and the outer, visited first, keeps its name unless another child can give one.
            if (other.parentLocation() == device.location && !USBDevice::isGenericName(other.name))
                kids.push_back(&other);
        }
        if (kids.empty()) continue;
        device.name = "hub inside " + namingChild(kids)->name;
        // Something is plugged into it, so it is a hub whatever was read. This can also change its
        // role().
        device.isHub = true;
    }
}

// When several devices share a location, the first in list order is returned.
std::optional<USBDevice> USBMap::device(std::uint32_t location) const {
    for (const USBDevice& d : devices) {
        if (d.location == location) return d;
    }
    return std::nullopt;
}

std::optional<USBDevice> USBMap::parent(const USBDevice& child) const {
    auto location = child.parentLocation();
    if (!location) return std::nullopt;
    return device(*location);
}

// Stops at a root port, or at the first ancestor whose location no device has.
std::vector<USBDevice> USBMap::chain(const USBDevice& start) const {
    std::vector<USBDevice> out;
    for (auto next = parent(start); next && out.size() < maxChain; next = parent(out.back())) {
        out.push_back(*next);
    }
    return out;
}

std::vector<USBDevice> USBMap::children(const USBDevice& of) const {
    std::vector<USBDevice> out;
    for (const USBDevice& d : devices) {
        if (d.parentLocation() == of.location) out.push_back(d);
    }
    return out;
}

// The first match in list order wins. The fallback prints the controller in decimal, so locations
// starting with 0x14 give "Mac USB port 20".
std::string USBMap::portName(std::uint32_t controller) const {
    for (const USBDevice& d : devices) {
        if (d.controller() != controller) continue;
        if (ascii::contains(d.name, "dock") || ascii::contains(d.name, "thunderbolt")) return d.name;
    }
    return "Mac USB port " + std::to_string(controller);
}

std::vector<std::uint32_t> USBMap::controllers() const {
    std::vector<std::uint32_t> out;
    for (const USBDevice& d : devices) out.push_back(d.controller());
    // std::unique drops only neighbouring repeats, so the numbers must be sorted first.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::string USBMap::outline() const {
    std::vector<std::string> lines;
    // A std::function, because the lambda has to call itself by name; it captures itself by
    // reference and is used only within this call.
    std::function<void(const USBDevice&, int)> walk = [&](const USBDevice& d, int depth) {
        lines.push_back(std::string(2 * depth, ' ') + d.name + ": USB " + d.version() +
                        " device, running at " + USBSpeed::shortText(d.speed));
        for (const USBDevice& child : children(d)) walk(child, depth + 1);
    };
    for (std::uint32_t controller : controllers()) {
        lines.push_back(portName(controller) + " (controller " + std::to_string(controller) + ")");
        for (const USBDevice& d : devices) {
            if (d.controller() == controller && !d.parentLocation()) walk(d, 1);
        }
    }
    std::string out;
    // The break goes before each line but the first, which leaves no final newline.
    for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
    return out;
}

}  // namespace roomtrace
