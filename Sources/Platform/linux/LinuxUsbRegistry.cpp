#include "Platform/linux/LinuxUsbRegistry.hpp"

#include <algorithm>
#include <utility>

#include "Platform/linux/SysFiles.hpp"

namespace roomtrace {

namespace fs = std::filesystem;

namespace linuxusb {

std::optional<int> bcdFromVersion(std::string_view text) {
    text = sysfiles::trim(text);
    auto dot = text.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    std::string_view major = text.substr(0, dot), minor = text.substr(dot + 1);
    if (major.size() > 2 || minor.size() > 2) return std::nullopt;
    // The kernel prints the descriptor's BCD digits as they are, so reading them as hex restores it.
    auto high = sysfiles::parseUnsigned(major, 16);
    auto low = sysfiles::parseUnsigned(minor, 16);
    if (!high || !low) return std::nullopt;
    if (minor.size() == 1) *low <<= 4;
    return static_cast<int>(*high << 8 | *low);
}

std::optional<int> speedCode(std::string_view text) {
    static constexpr std::pair<std::string_view, int> codes[] = {{"1.5", 0},  {"12", 1},    {"480", 2},
                                                                 {"5000", 3}, {"10000", 4}, {"20000", 5}};
    text = sysfiles::trim(text);
    for (auto [mbps, code] : codes)
        if (text == mbps) return code;
    return std::nullopt;
}

std::optional<std::uint32_t> locationId(std::uint64_t bus, std::string_view devpath) {
    devpath = sysfiles::trim(devpath);
    if (bus > 0xff || devpath.empty()) return std::nullopt;
    std::uint32_t location = static_cast<std::uint32_t>(bus) << 24;
    int shift = 20;
    while (!devpath.empty()) {
        auto dot = devpath.find('.');
        auto port = sysfiles::parseUnsigned(devpath.substr(0, dot));
        if (!port || *port == 0 || *port > 0xf || shift < 0) return std::nullopt;
        location |= static_cast<std::uint32_t>(*port) << shift;
        shift -= 4;
        if (dot == std::string_view::npos) break;
        devpath.remove_prefix(dot + 1);
        if (devpath.empty()) return std::nullopt;
    }
    return location;
}

}  // namespace linuxusb

namespace {

std::optional<int> readHex(const fs::path& path) {
    auto value = sysfiles::readUnsigned(path, 16);
    if (!value || *value > 0xffff) return std::nullopt;
    return static_cast<int>(*value);
}

// A device folder is named "<bus>-<port>.<port>..."; root hubs ("usb1") and interfaces ("1-1:1.0")
// share the listing and are not devices.
bool isDeviceName(const std::string& name) {
    return !name.empty() && name.find(':') == std::string::npos && name.rfind("usb", 0) != 0 &&
           name.find('-') != std::string::npos;
}

// The interfaces are the sub-folders "<device>:<configuration>.<number>".
std::vector<UsbInterface> readInterfaces(const fs::path& device) {
    std::vector<std::pair<std::string, UsbInterface>> found;
    std::error_code ec;
    std::string prefix = device.filename().string() + ":";
    for (fs::directory_iterator it(device, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name.rfind(prefix, 0) != 0) continue;
        auto cls = readHex(it->path() / "bInterfaceClass");
        if (!cls) continue;
        found.push_back({name, {*cls, readHex(it->path() / "bInterfaceSubClass")}});
    }
    std::sort(found.begin(), found.end(), [](auto& a, auto& b) { return a.first < b.first; });
    std::vector<UsbInterface> interfaces;
    for (auto& [name, interface] : found) interfaces.push_back(interface);
    return interfaces;
}

// The bus and port path: from the device's own files, else from its folder name.
std::pair<std::optional<std::uint64_t>, std::optional<std::string>> busAndPath(const fs::path& device) {
    std::string name = device.filename().string();
    auto dash = name.find('-');
    auto bus = sysfiles::readUnsigned(device / "busnum");
    if (!bus) bus = sysfiles::parseUnsigned(std::string_view(name).substr(0, dash));
    auto path = sysfiles::readLine(device / "devpath");
    if (!path && dash != std::string::npos) path = name.substr(dash + 1);
    return {bus, path};
}

UsbDeviceEntry readDevice(const fs::path& device) {
    UsbDeviceEntry entry;
    auto [bus, devpath] = busAndPath(device);
    auto devnum = sysfiles::readUnsigned(device / "devnum");
    entry.id = (bus.value_or(0) << 32) | (devnum.value_or(0) & 0xffffffffu);
    entry.productName = sysfiles::readLine(device / "product");
    entry.registryName = entry.productName;
    entry.vendorName = sysfiles::readLine(device / "manufacturer");
    entry.serial = sysfiles::readLine(device / "serial");
    entry.vendorId = readHex(device / "idVendor");
    entry.productId = readHex(device / "idProduct");
    if (bus && devpath) entry.locationId = linuxusb::locationId(*bus, *devpath);
    if (auto version = sysfiles::readLine(device / "version"))
        entry.bcdUsb = linuxusb::bcdFromVersion(*version);
    entry.bcdDevice = readHex(device / "bcdDevice");
    if (auto speed = sysfiles::readLine(device / "speed")) entry.speed = linuxusb::speedCode(*speed);
    entry.deviceClass = readHex(device / "bDeviceClass");
    entry.interfaces = readInterfaces(device);
    return entry;
}

// Orders devices as the bus numbers them: by bus, then by the port path taken as numbers.
std::vector<std::uint64_t> sortKey(const std::string& name) {
    std::vector<std::uint64_t> key;
    std::string_view rest = name;
    while (!rest.empty()) {
        auto cut = rest.find_first_of("-.");
        key.push_back(sysfiles::parseUnsigned(rest.substr(0, cut)).value_or(UINT64_MAX));
        if (cut == std::string_view::npos) break;
        rest.remove_prefix(cut + 1);
    }
    return key;
}

}  // namespace

LinuxUsbRegistry::LinuxUsbRegistry(fs::path root) : root_(std::move(root)) {}

std::vector<UsbDeviceEntry> LinuxUsbRegistry::devices() const {
    std::vector<std::pair<std::vector<std::uint64_t>, fs::path>> folders;
    std::error_code ec;
    for (fs::directory_iterator it(root_ / "bus/usb/devices", ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (isDeviceName(name)) folders.push_back({sortKey(name), it->path()});
    }
    std::sort(folders.begin(), folders.end());
    std::vector<UsbDeviceEntry> devices;
    devices.reserve(folders.size());
    for (auto& [key, folder] : folders) {
        UsbDeviceEntry entry = readDevice(folder);
        // A device unplugged while it was read is gone, not a device without facts.
        if (!fs::is_directory(folder, ec)) continue;
        devices.push_back(std::move(entry));
    }
    return devices;
}

}  // namespace roomtrace
