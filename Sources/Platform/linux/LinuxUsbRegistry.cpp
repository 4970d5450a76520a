#include "Platform/linux/LinuxUsbRegistry.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <system_error>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "Platform/OutsideNames.hpp"
#include "Platform/linux/SysFiles.hpp"
#include "UniqueFd.hpp"

namespace roomtrace {

namespace fs = std::filesystem;

namespace linuxusb {

namespace {
constexpr unsigned maxPort = 255;
constexpr int groupCount = 6;
}  // namespace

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

std::optional<std::vector<unsigned>> portPath(std::string_view devpath) {
    devpath = sysfiles::trim(devpath);
    if (devpath.empty()) return std::nullopt;
    std::vector<unsigned> ports;
    while (true) {
        auto dot = devpath.find('.');
        auto port = sysfiles::parseUnsigned(devpath.substr(0, dot));
        if (!port || *port == 0 || *port > maxPort) return std::nullopt;
        ports.push_back(static_cast<unsigned>(*port));
        if (dot == std::string_view::npos) return ports;
        devpath.remove_prefix(dot + 1);
    }
}

std::optional<std::uint32_t> locationId(std::uint64_t controller, const std::vector<unsigned>& ports) {
    if (controller > 0xff || ports.empty()) return std::nullopt;
    std::uint32_t location = static_cast<std::uint32_t>(controller) << 24;
    int group = 0;  // the next free 4-bit group, 0 for tier 1 at bits 20-23
    auto put = [&](unsigned value) { location |= value << (4 * (groupCount - 1 - group++)); };
    for (unsigned port : ports) {
        if (port == 0 || port > maxPort) return std::nullopt;
        if (port < 16) {
            if (group >= groupCount) return std::nullopt;
            put(port);
        } else {
            if (group + 3 > groupCount) return std::nullopt;
            put(0);
            put(port >> 4);
            put(port & 0xf);
        }
    }
    return location;
}

std::optional<std::uint32_t> locationId(std::uint64_t bus, std::string_view devpath) {
    auto ports = portPath(devpath);
    if (!ports) return std::nullopt;
    return locationId(bus, *ports);
}

namespace {
constexpr std::size_t deviceDescriptorLength = 18;
constexpr std::size_t configurationHeaderLength = 9;
constexpr std::size_t interfaceDescriptorLength = 9;
constexpr int configurationType = 2;
constexpr int interfaceType = 4;

int byteAt(std::string_view raw, std::size_t at) { return static_cast<unsigned char>(raw[at]); }
int wordAt(std::string_view raw, std::size_t at) { return byteAt(raw, at) | byteAt(raw, at + 1) << 8; }
}  // namespace

std::optional<DeviceDescriptor> deviceDescriptor(std::string_view raw) {
    if (raw.size() < deviceDescriptorLength || byteAt(raw, 0) != deviceDescriptorLength ||
        byteAt(raw, 1) != 1)
        return std::nullopt;
    return DeviceDescriptor{wordAt(raw, 2),       byteAt(raw, 4),      wordAt(raw, 8),
                            wordAt(raw, 10),      wordAt(raw, 12),     byteAt(raw, 14) != 0,
                            byteAt(raw, 15) != 0, byteAt(raw, 16) != 0};
}

std::optional<UsbInterface> interfaceDescriptor(std::string_view raw, int configuration, int number) {
    // After the device's own descriptor come its configurations, each a header that gives the length of
    // the whole configuration, then descriptors that each begin with their own length and type.
    std::size_t at = deviceDescriptorLength;
    while (at + configurationHeaderLength <= raw.size()) {
        const std::size_t total = static_cast<std::size_t>(wordAt(raw, at + 2));
        if (byteAt(raw, at) < static_cast<int>(configurationHeaderLength) ||
            byteAt(raw, at + 1) != configurationType || total < configurationHeaderLength)
            return std::nullopt;
        const std::size_t end = std::min(raw.size(), at + total);
        if (byteAt(raw, at + 5) == configuration) {
            std::optional<UsbInterface> other;  // an alternate setting, when setting 0 is missing
            for (std::size_t d = at + static_cast<std::size_t>(byteAt(raw, at)); d + 2 <= end;) {
                const auto length = static_cast<std::size_t>(byteAt(raw, d));
                if (length < 2) break;
                if (byteAt(raw, d + 1) == interfaceType && length >= interfaceDescriptorLength &&
                    d + interfaceDescriptorLength <= end && byteAt(raw, d + 2) == number) {
                    UsbInterface interface { byteAt(raw, d + 5), byteAt(raw, d + 6) };
                    if (byteAt(raw, d + 3) == 0) return interface;
                    if (!other) other = interface;
                }
                d += length;
            }
            return other;
        }
        at += total;
    }
    return std::nullopt;
}

}  // namespace linuxusb

namespace {

// A device folder is named "<bus>-<port>.<port>..."; root hubs ("usb1") and interfaces ("1-1:1.0")
// share the listing and are not devices.
bool isDeviceName(const std::string& name) {
    return !name.empty() && name.find(':') == std::string::npos && name.rfind("usb", 0) != 0 &&
           name.find('-') != std::string::npos;
}

// A device's folder held open while its attributes are read: each file is opened by its name in the
// folder rather than by a path through the bus listing's link, walked again for every file, and an
// attribute (a short text the kernel gives whole) takes a single read. What each reader gives is what the
// `sysfiles` reader of the same name gives for the file's path.
class Attributes {
  public:
    // The folder `name` of the open folder `listing`.
    Attributes(int listing, const std::string& name)
        : fd_(::openat(listing, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {}

    std::optional<std::string> read(const std::string& name, std::size_t limit) const {
        if (!fd_) return std::nullopt;
        std::string content;
        // A short read is the end of a regular file, and all of an attribute.
        if (!sysfiles::readAt(fd_.get(), name.c_str(), content, limit, {std::nullopt, true}))
            return std::nullopt;
        return content;
    }
    std::optional<std::string> line(const std::string& name) const {
        auto content = read(name, 4096);
        if (!content) return std::nullopt;
        std::string_view text = std::string_view(*content).substr(0, content->find('\n'));
        if (text.empty()) return std::nullopt;
        return std::string(text);
    }
    std::optional<std::uint64_t> number(const std::string& name, int base = 10) const {
        auto content = read(name, 256);
        if (!content) return std::nullopt;
        return sysfiles::parseUnsigned(*content, base);
    }
    std::optional<int> hex(const std::string& name) const {
        auto value = number(name, 16);
        if (!value || *value > 0xffff) return std::nullopt;
        return static_cast<int>(*value);
    }

  private:
    UniqueFd fd_;
};

// The interfaces are the sub-folders "<device>:<configuration>.<number>".
std::vector<UsbInterface> readInterfaces(const fs::path& device, const Attributes& files) {
    std::vector<std::pair<std::string, UsbInterface>> found;
    std::error_code ec;
    std::string prefix = device.filename().string() + ":";
    for (fs::directory_iterator it(device, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name.rfind(prefix, 0) != 0) continue;
        auto cls = files.hex(name + "/bInterfaceClass");
        if (!cls) continue;
        found.push_back({name, {*cls, files.hex(name + "/bInterfaceSubClass")}});
    }
    std::sort(found.begin(), found.end(), [](auto& a, auto& b) { return a.first < b.first; });
    std::vector<UsbInterface> interfaces;
    for (auto& [name, interface] : found) interfaces.push_back(interface);
    return interfaces;
}

// The bus and port path: from the device's own files, else from its folder name.
std::pair<std::optional<std::uint64_t>, std::optional<std::string>> busAndPath(const std::string& name,
                                                                               const Attributes& files) {
    auto dash = name.find('-');
    auto bus = files.number("busnum");
    if (!bus) bus = sysfiles::parseUnsigned(std::string_view(name).substr(0, dash));
    auto path = files.line("devpath");
    if (!path && dash != std::string::npos) path = name.substr(dash + 1);
    return {bus, path};
}

// One root hub ("usbN") of the listing.
struct RootHub {
    std::uint64_t bus = 0;
    // The device the root hub hangs from (the host controller), when the listing links to the device tree.
    std::optional<fs::path> controllerDevice;
    std::optional<int> speed;
    std::optional<std::uint64_t> portCount;
};

// Where a SuperSpeed bus's root ports go on the controller it shares with a USB 2 bus.
struct SuperSpeedHalf {
    std::uint64_t usb2Bus = 0;
    // Root ports of the USB 2 bus that hold a device.
    std::set<unsigned> usb2Occupied;
    // Numbers above this one are free on the USB 2 root hub.
    unsigned lastUsb2Port = 0;
};

// "usb2-port5" -> bus 2, port 5.
std::optional<std::pair<std::uint64_t, unsigned>> rootPortName(std::string_view name) {
    constexpr std::string_view portWord = "-port";
    auto cut = name.find(portWord);
    if (!name.starts_with("usb") || cut == std::string_view::npos) return std::nullopt;
    auto bus = sysfiles::parseUnsigned(name.substr(3, cut - 3));
    auto port = sysfiles::parseUnsigned(name.substr(cut + portWord.size()));
    if (!bus || !port || *port == 0 || *port > 255) return std::nullopt;
    return std::pair{*bus, static_cast<unsigned>(*port)};
}

// The controllers and connectors behind the kernel's bus numbers.
class Topology {
  public:
    Topology(const fs::path& listing, const std::vector<RootHub>& hubs,
             const std::vector<std::pair<std::uint64_t, std::vector<unsigned>>>& paths)
        : listing_(listing) {
        std::map<fs::path, std::vector<const RootHub*>> byController;
        for (const RootHub& hub : hubs)
            if (hub.controllerDevice) byController[*hub.controllerDevice].push_back(&hub);
        for (auto& [device, pair] : byController) {
            // One USB 2 and one SuperSpeed root hub on one device are the two halves of one xHCI controller.
            if (pair.size() != 2 || !pair[0]->speed || !pair[1]->speed) continue;
            if (*pair[0]->speed > fastestUsb2Code) std::swap(pair[0], pair[1]);
            const RootHub& usb2 = *pair[0];
            const RootHub& superSpeed = *pair[1];
            if (*usb2.speed > fastestUsb2Code || *superSpeed.speed <= fastestUsb2Code) continue;
            std::uint64_t controller = std::min(usb2.bus, superSpeed.bus);
            controllerOf_[usb2.bus] = controllerOf_[superSpeed.bus] = controller;
            SuperSpeedHalf half{usb2.bus, {}, 0};
            for (auto& [bus, ports] : paths)
                if (bus == usb2.bus) half.usb2Occupied.insert(ports.front());
            half.lastUsb2Port =
                static_cast<unsigned>(std::min<std::uint64_t>(usb2.portCount.value_or(0), 255));
            if (!half.usb2Occupied.empty())
                half.lastUsb2Port = std::max(half.lastUsb2Port, *half.usb2Occupied.rbegin());
            superSpeed_[superSpeed.bus] = std::move(half);
        }
    }

    std::optional<std::uint32_t> location(std::uint64_t bus, std::vector<unsigned> ports) const {
        auto controller = controllerOf_.find(bus);
        if (controller == controllerOf_.end()) return linuxusb::locationId(bus, ports);
        if (auto half = superSpeed_.find(bus); half != superSpeed_.end())
            ports.front() = connector(bus, ports.front(), half->second);
        return linuxusb::locationId(controller->second, ports);
    }

  private:
    static constexpr int fastestUsb2Code = 2;

    unsigned connector(std::uint64_t bus, unsigned port, const SuperSpeedHalf& half) const {
        std::string hub = "usb" + std::to_string(bus);
        fs::path peer = listing_ / hub / (std::to_string(bus) + "-0:1.0") /
                        (hub + "-port" + std::to_string(port)) / "peer";
        if (auto target = sysfiles::readLink(peer)) {
            auto named = rootPortName(fs::path(*target).filename().string());
            if (named && named->first == half.usb2Bus && !half.usb2Occupied.count(named->second))
                return named->second;
        }
        return half.lastUsb2Port + port;
    }

    fs::path listing_;
    std::map<std::uint64_t, std::uint64_t> controllerOf_;
    std::map<std::uint64_t, SuperSpeedHalf> superSpeed_;
    mutable std::map<std::pair<std::uint64_t, unsigned>, unsigned> connectors_;
};

RootHub readRootHub(const fs::path& entry, std::uint64_t bus) {
    RootHub hub;
    hub.bus = bus;
    std::error_code ec;
    // Only a link into the device tree says which controller the root hub belongs to; a plain folder
    // (or a broken link) says nothing, and the bus then stands alone.
    // The kernel's links are relative and lead through no further link, so the target is resolved by its
    // text rather than one component at a time.
    if (auto link = sysfiles::readLink(entry)) {
        fs::path target = (entry.parent_path() / *link).lexically_normal();
        if (fs::is_directory(target, ec) && target.has_parent_path())
            hub.controllerDevice = target.parent_path();
    }
    if (auto speed = sysfiles::readLine(entry / "speed")) hub.speed = linuxusb::speedCode(*speed);
    hub.portCount = sysfiles::readUnsigned(entry / "maxchild");
    if (!hub.portCount) {
        // Without the count, the port folders ("usbN-portK") of the root hub's interface tell it.
        std::string prefix = "usb" + std::to_string(bus) + "-port";
        std::uint64_t highest = 0;
        for (fs::directory_iterator it(entry / (std::to_string(bus) + "-0:1.0"), ec), end; !ec && it != end;
             it.increment(ec)) {
            std::string name = it->path().filename().string();
            if (name.starts_with(prefix))
                highest = std::max(highest, sysfiles::parseUnsigned(name.substr(prefix.size())).value_or(0));
        }
        if (highest > 0) hub.portCount = highest;
    }
    return hub;
}

// One device folder of the listing, with what the listing and its first reads told of it.
struct Folder {
    std::string name;
    Attributes files;
    std::optional<std::uint64_t> bus;
    std::optional<std::string> devpath;
    // The descriptors as the device gave them, when the kernel shows them.
    std::optional<linuxusb::DeviceDescriptor> descriptor;
    std::string rawDescriptors;
    // The interface folders the listing names for this device, in name order.
    std::vector<std::string> interfaces;
};

// The facts the kernel shows as attribute files, one file each.
void readAttributes(UsbDeviceEntry& entry, const fs::path& listing, const Folder& folder) {
    const Attributes& files = folder.files;
    entry.productName = files.line("product");
    entry.vendorName = files.line("manufacturer");
    entry.serial = files.line("serial");
    entry.vendorId = files.hex("idVendor");
    entry.productId = files.hex("idProduct");
    if (auto version = files.line("version")) entry.bcdUsb = linuxusb::bcdFromVersion(*version);
    entry.bcdDevice = files.hex("bcdDevice");
    entry.deviceClass = files.hex("bDeviceClass");
    entry.interfaces = readInterfaces(listing / folder.name, files);
}

// The same facts from the device's descriptors, which the kernel gives whole in one file: the numbers
// and the interfaces of the active configuration (the one the listing's interface folders name). A string
// the device does not have (its index is 0) is not looked for; an interface the descriptors lack is read
// from its folder.
void readDescriptors(UsbDeviceEntry& entry, const Folder& folder) {
    const Attributes& files = folder.files;
    const linuxusb::DeviceDescriptor& device = *folder.descriptor;
    if (device.hasProduct) entry.productName = files.line("product");
    if (device.hasManufacturer) entry.vendorName = files.line("manufacturer");
    if (device.hasSerial) entry.serial = files.line("serial");
    entry.vendorId = device.vendor;
    entry.productId = device.product;
    entry.bcdUsb = device.bcdUsb;
    entry.bcdDevice = device.bcdDevice;
    entry.deviceClass = device.deviceClass;
    for (const std::string& name : folder.interfaces) {
        auto colon = name.find(':'), dot = name.find('.', colon);
        auto configuration =
            sysfiles::parseUnsigned(std::string_view(name).substr(colon + 1, dot - colon - 1));
        auto number = dot == std::string::npos
                          ? std::nullopt
                          : sysfiles::parseUnsigned(std::string_view(name).substr(dot + 1));
        std::optional<UsbInterface> interface;
        if (configuration && number)
            interface = linuxusb::interfaceDescriptor(folder.rawDescriptors, static_cast<int>(*configuration),
                                                      static_cast<int>(*number));
        if (!interface)
            if (auto cls = files.hex(name + "/bInterfaceClass"))
                interface = UsbInterface{*cls, files.hex(name + "/bInterfaceSubClass")};
        if (interface) entry.interfaces.push_back(*interface);
    }
}

// Everything but the location, which needs the whole bus.
UsbDeviceEntry readDevice(const fs::path& listing, const Folder& folder) {
    UsbDeviceEntry entry;
    auto devnum = folder.files.number("devnum");
    entry.id = (folder.bus.value_or(0) << 32) | (devnum.value_or(0) & 0xffffffffu);
    if (folder.descriptor)
        readDescriptors(entry, folder);
    else
        readAttributes(entry, listing, folder);
    entry.registryName = entry.productName;
    if (auto speed = folder.files.line("speed")) entry.speed = linuxusb::speedCode(*speed);
    OutsideNames::clean(entry);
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

namespace {

// The bus listing, open while it is read, and its names sorted into devices, root hubs and interfaces.
struct Listing {
    std::unique_ptr<DIR, int (*)(DIR*)> dir{nullptr, ::closedir};
    std::vector<std::string> devices, rootHubs;
    // Interface folder names by the device they belong to.
    std::unordered_map<std::string, std::vector<std::string>> interfaces;

    explicit Listing(const fs::path& path) : dir(::opendir(path.c_str()), ::closedir) {
        if (!dir) return;
        while (const dirent* entry = ::readdir(dir.get())) {
            std::string name = entry->d_name;
            if (isDeviceName(name))
                devices.push_back(std::move(name));
            else if (name.starts_with("usb"))
                rootHubs.push_back(std::move(name));
            else if (auto colon = name.find(':'); colon != std::string::npos && colon > 0)
                interfaces[name.substr(0, colon)].push_back(std::move(name));
        }
    }
    int fd() const { return dir ? ::dirfd(dir.get()) : -1; }
};

// What one device folder gave: its place on the bus and, unless it was unplugged meanwhile, its entry.
struct DeviceRead {
    std::optional<std::uint64_t> bus;
    std::optional<std::string> devpath;
    std::optional<UsbDeviceEntry> entry;
};

DeviceRead readFolder(const fs::path& listingPath, const Listing& listing, const std::string& name) {
    Folder folder{name, Attributes(listing.fd(), name), {}, {}, {}, {}, {}};
    if (auto raw = folder.files.read("descriptors", 1 << 16))
        if (auto descriptor = linuxusb::deviceDescriptor(*raw)) {
            folder.descriptor = descriptor;
            folder.rawDescriptors = std::move(*raw);
        }
    if (folder.descriptor) {
        // The kernel names a device's folder "<bus>-<port path>"; where it shows the descriptors, the name
        // is that of a real bus listing.
        auto dash = name.find('-');
        folder.bus = sysfiles::parseUnsigned(std::string_view(name).substr(0, dash));
        folder.devpath = name.substr(dash + 1);
        if (auto found = listing.interfaces.find(name); found != listing.interfaces.end()) {
            folder.interfaces = found->second;
            std::sort(folder.interfaces.begin(), folder.interfaces.end());
        }
    } else {
        std::tie(folder.bus, folder.devpath) = busAndPath(name, folder.files);
    }
    DeviceRead read{folder.bus, folder.devpath, readDevice(listingPath, folder)};
    // A device unplugged while it was read is gone, not a device without facts. Where the kernel shows
    // descriptors it always shows the speed, read last: a speed read says the device was still there.
    struct stat status {};
    if (!(folder.descriptor && read.entry->speed) &&
        (::fstatat(listing.fd(), name.c_str(), &status, 0) != 0 || !S_ISDIR(status.st_mode)))
        read.entry.reset();
    return read;
}

// Runs `job(i)` for every i below `count`, on a few threads at once when there are many: each device
// costs half a dozen small files, and a studio of a hundred devices waits for every one of them.
void forEachIndex(std::size_t count, const std::function<void(std::size_t)>& job) {
    constexpr std::size_t perThread = 24, mostThreads = 4;
    const std::size_t threads = std::min({mostThreads, (count + perThread - 1) / perThread,
                                          std::max<std::size_t>(1, std::thread::hardware_concurrency())});
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < count;) job(i);
    };
    std::vector<std::thread> helpers;
    for (std::size_t t = 1; t < threads; ++t) {
        try {
            helpers.emplace_back(work);
        } catch (const std::system_error&) {
            break;  // no thread to be had: this one reads the rest
        }
    }
    work();
    for (auto& helper : helpers) helper.join();
}

}  // namespace

std::vector<UsbDeviceEntry> LinuxUsbRegistry::devices() const {
    const fs::path listingPath = root_ / "bus/usb/devices";
    const Listing listing(listingPath);
    std::vector<std::pair<std::vector<std::uint64_t>, std::string>> names;
    for (const std::string& name : listing.devices) names.push_back({sortKey(name), name});
    std::sort(names.begin(), names.end());
    std::vector<DeviceRead> reads(names.size());
    forEachIndex(names.size(),
                 [&](std::size_t i) { reads[i] = readFolder(listingPath, listing, names[i].second); });

    std::vector<RootHub> rootHubs;
    for (const std::string& name : listing.rootHubs)
        if (auto bus = sysfiles::parseUnsigned(std::string_view(name).substr(3)))
            rootHubs.push_back(readRootHub(listingPath / name, *bus));
    std::vector<std::pair<std::uint64_t, std::vector<unsigned>>> paths;
    for (const DeviceRead& read : reads)
        if (read.bus && read.devpath)
            if (auto ports = linuxusb::portPath(*read.devpath))
                paths.push_back({*read.bus, std::move(*ports)});
    const Topology topology(listingPath, rootHubs, paths);
    std::vector<UsbDeviceEntry> devices;
    devices.reserve(reads.size());
    for (DeviceRead& read : reads) {
        if (!read.entry) continue;
        if (read.bus && read.devpath)
            if (auto ports = linuxusb::portPath(*read.devpath))
                read.entry->locationId = topology.location(*read.bus, *ports);
        devices.push_back(std::move(*read.entry));
    }
    return devices;
}

std::vector<std::string> LinuxUsbRegistry::deviceNames() const {
    Listing listing(root_ / "bus/usb/devices");
    std::vector<std::pair<std::vector<std::uint64_t>, std::string>> folders;
    for (std::string& name : listing.devices) folders.push_back({sortKey(name), std::move(name)});
    std::sort(folders.begin(), folders.end());
    std::vector<std::string> names;
    // The registry name is the product name (see `readDevice`); a device unplugged meanwhile has none.
    for (const auto& [key, folder] : folders)
        if (auto name = Attributes(listing.fd(), folder).line("product"))
            names.push_back(OutsideNames::cleaned(*name));
    return names;
}

}  // namespace roomtrace
