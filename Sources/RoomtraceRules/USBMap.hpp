#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace roomtrace {

// Link speed codes as the system reports them (0 low, 1 full, 2 high, 3 to 5 the SuperSpeed rates).
// They are compared as integers: a higher code is a faster link. Any other value, -1 ("not reported")
// included, shows as unknown.
namespace USBSpeed {
inline constexpr int full = 1;
inline constexpr int high = 2;
inline constexpr int superSpeed = 3;

// "12 Mbps", "5 Gbps", ... or "?".
std::string shortText(int code);
// "12 Mbps (USB 1 speed)", ... or "unknown speed".
std::string label(int code);
}  // namespace USBSpeed

// One attached USB device as read from the system.
struct USBDevice {
    enum class Role { midi, audio, hub, storage, network, control, other };

    std::string name;
    int vendor = 0;
    int product = 0;
    std::optional<std::string> serial;
    // Declared USB version as BCD: 0x0200 is USB 2.0.
    int bcd = 0;
    // Current link speed code; -1 when not reported.
    int speed = -1;
    // Bits 24-31 the controller, then one 4-bit port number per hub tier from bits 20-23 down. A port of
    // 16 or more takes three groups: a 0 group, then the port number in the next two.
    std::uint32_t location = 0;
    bool isHub = false;
    std::string maker;
    // Interface class * 256 + subclass, each kind once, ascending.
    std::vector<int> interfaces;
    // The device's own release number (bcdDevice) as BCD.
    int release = 0;

    bool operator==(const USBDevice&) const = default;

    // Builds a device whose hub flag, when not given, is guessed from its name and interfaces.
    static USBDevice make(std::string name, int vendor, int product, std::optional<std::string> serial,
                          int bcd, int speed, std::uint32_t location, std::optional<bool> isHub,
                          std::string maker, std::vector<int> interfaces, int release);
    // The readable name of a device that reports no product name: "USB device 1234:abcd" from its ids.
    static std::string fallbackName(int vendor, int product);
    // Whether a name is one the system made up rather than the device's own: the registry's generic
    // "IOUSBHostDevice" or a fallback name.
    static bool isGenericName(std::string_view name);
    // True when the name contains "hub" in any case or the interfaces include the hub class.
    static bool looksLikeHub(std::string_view name, const std::vector<int>& interfaces);

    Role role() const;
    // Identity across plug-ins and restarts: "vvvv:pppp:" and the serial, or "-" without one.
    std::string key() const;
    // Declared USB version as "major.minor", e.g. "2.1".
    std::string version() const;
    // Release number as "1.23".
    std::string releaseLabel() const;
    std::string speedLabel() const;
    std::uint32_t controller() const;
    std::string locationHex() const;
    // The location of the hub this device is plugged into; absent on a root port.
    std::optional<std::uint32_t> parentLocation() const;
    bool hasAudio() const;
    // Interface code test: whether `interfaces` holds `code`.
    bool has(int code) const;
};

// "midi", "audio", "hub", "storage", "network", "control", "other".
std::string_view roleText(USBDevice::Role role);
// Exactly one of the role texts; anything else is no role.
std::optional<USBDevice::Role> roleFromText(std::string_view text);

struct USBDeviceHash {
    std::size_t operator()(const USBDevice& device) const;
};

// JSON object keyed by the field names; "serial" may be missing. Decoding throws nlohmann::json errors
// on missing keys or wrong types.
void to_json(nlohmann::json& json, const USBDevice& device);
void from_json(const nlohmann::json& json, USBDevice& device);

// The whole USB tree of one look, ordered by location, with the navigation the speed rules and the
// map rows need.
struct USBMap {
    std::vector<USBDevice> devices;

    USBMap() = default;
    // Sorts by location (stable) and names nameless hubs after the device they lead to.
    explicit USBMap(std::vector<USBDevice> devices);

    bool operator==(const USBMap&) const = default;

    std::optional<USBDevice> device(std::uint32_t location) const;
    std::optional<USBDevice> parent(const USBDevice& device) const;
    // Ancestors, nearest first, at most 8.
    std::vector<USBDevice> chain(const USBDevice& device) const;
    std::vector<USBDevice> children(const USBDevice& device) const;
    // A dock's or Thunderbolt device's name on that controller, else "Mac USB port <n>".
    std::string portName(std::uint32_t controller) const;
    // Distinct controller numbers of the devices, ascending.
    std::vector<std::uint32_t> controllers() const;
    // Plain-text outline of the tree, one line per port and device, no final newline.
    std::string outline() const;
};

}  // namespace roomtrace
