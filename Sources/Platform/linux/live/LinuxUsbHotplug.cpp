/*
 * Turns udev's USB events into batches of devices added and removed, on top of the device listing
 * inherited from LinuxUsbRegistry. watch sets up a udev monitor and has the event loop call drain
 * when its descriptor is readable. drain copies each event's properties into a map and passes it
 * to changeFromUevent, which drops what is not a device coming or going and otherwise gives the
 * change with the device's id. An arrival is described from the registry's listing when the id is
 * found there, else from the event's own properties.
 */
#include "Platform/linux/live/LinuxUsbHotplug.hpp"

#include <libudev.h>

#include <utility>

#include "Platform/OutsideNames.hpp"
#include "Platform/linux/SysFiles.hpp"

namespace roomtrace {

namespace fs = std::filesystem;

namespace linuxusb {

namespace {

// An empty value counts as absent. drain relies on this, since it stores an empty text for a
// property without a value.
std::optional<std::string> property(const std::map<std::string, std::string>& properties, const char* name) {
    auto it = properties.find(name);
    if (it == properties.end() || it->second.empty()) return std::nullopt;
    return it->second;
}

// udev's "_ENC" texts escape bytes as \xNN.
std::string decodeEnc(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The bound lets an escape end exactly at the end of the text. In "A\x20B" the backslash
        // is at 1, the digits 20 give a space, and i moves on by 3 plus the loop's own step to
        // land on B. An escape whose digits do not parse is copied as it stands.
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x')
            if (auto byte = sysfiles::parseUnsigned(text.substr(i + 2, 2), 16)) {
                out += static_cast<char>(*byte);
                i += 3;
                continue;
            }
        out += text[i];
    }
    return out;
}

// "vid/pid/bcdDevice", each in hexadecimal without padding.
void readProduct(std::string_view text, UsbDeviceEntry& entry) {
    // The order of the fields is the order in the text: "46d/c52b/1211" gives vendor 0x46d,
    // product 0xc52b and bcdDevice 0x1211. A part that does not parse or exceeds 0xffff leaves its
    // field unset without stopping the ones after it; a text with fewer parts ends the loop early.
    std::optional<int>* fields[] = {&entry.vendorId, &entry.productId, &entry.bcdDevice};
    for (auto* field : fields) {
        auto slash = text.find('/');
        auto value = sysfiles::parseUnsigned(text.substr(0, slash), 16);
        if (value && *value <= 0xffff) *field = static_cast<int>(*value);
        if (slash == std::string_view::npos) break;
        text.remove_prefix(slash + 1);
    }
}

// ":ccsspp:ccsspp:" in hexadecimal, one entry per interface kind.
std::vector<UsbInterface> readInterfaces(std::string_view text) {
    std::vector<UsbInterface> interfaces;
    while (!text.empty()) {
        auto colon = text.find(':');
        std::string_view item = text.substr(0, colon);
        // The leading colon yields an empty item, which the length test skips. ":080650:" gives
        // one interface of class 8 and subclass 6; the last two digits, the protocol, are not
        // kept. An unreadable subclass still leaves the interface with its class, an unreadable
        // class drops it.
        if (item.size() == 6) {
            auto cls = sysfiles::parseUnsigned(item.substr(0, 2), 16);
            auto sub = sysfiles::parseUnsigned(item.substr(2, 2), 16);
            if (cls)
                interfaces.push_back({static_cast<int>(*cls), sub ? std::optional<int>(*sub) : std::nullopt});
        }
        if (colon == std::string_view::npos) break;
        text.remove_prefix(colon + 1);
    }
    return interfaces;
}

UsbDeviceEntry entryFromProperties(const std::map<std::string, std::string>& properties, std::uint64_t id,
                                   std::uint64_t bus, const std::string& name) {
    UsbDeviceEntry entry;
    entry.id = id;
    if (auto product = property(properties, "PRODUCT")) readProduct(*product, entry);
    if (auto type = property(properties, "TYPE")) {
        // Unlike PRODUCT, TYPE is decimal: "239/2/1" gives device class 239. Only the part before
        // the first slash is used.
        auto cls = sysfiles::parseUnsigned(std::string_view(*type).substr(0, type->find('/')));
        if (cls && *cls <= 0xff) entry.deviceClass = static_cast<int>(*cls);
    }
    if (auto model = property(properties, "ID_MODEL_ENC")) entry.productName = decodeEnc(*model);
    entry.registryName = entry.productName;
    if (auto vendor = property(properties, "ID_VENDOR_ENC")) entry.vendorName = decodeEnc(*vendor);
    entry.serial = property(properties, "ID_SERIAL_SHORT");
    if (auto interfaces = property(properties, "ID_USB_INTERFACES"))
        entry.interfaces = readInterfaces(*interfaces);
    // What follows the dash is the port path: for "1-1.4" the location is made from the bus number
    // and "1.4".
    if (auto dash = name.find('-'); dash != std::string::npos)
        entry.locationId = locationId(bus, std::string_view(name).substr(dash + 1));
    OutsideNames::clean(entry);
    return entry;
}

}  // namespace

// Gives nothing for an event that is not the arrival or departure of a USB device, or whose bus
// and device number cannot be told. For a departure only the id in the entry is filled in.
std::optional<UsbChange> changeFromUevent(const std::map<std::string, std::string>& properties,
                                          const std::vector<UsbDeviceEntry>& listing) {
    auto action = property(properties, "ACTION");
    // A missing ACTION compares unequal to both texts, so it is turned away here too.
    if (action != "add" && action != "remove") return std::nullopt;
    if (auto type = property(properties, "DEVTYPE"); type && *type != "usb_device") return std::nullopt;
    auto devpath = property(properties, "DEVPATH");
    if (!devpath) return std::nullopt;
    std::string name = fs::path(*devpath).filename().string();
    // Root hubs ("usb1") stand for the controller, and interfaces ("1-1:1.0") are not devices.
    if (name.starts_with("usb") || name.find(':') != std::string::npos || name.find('-') == std::string::npos)
        return std::nullopt;

    std::optional<std::uint64_t> bus, devnum;
    if (auto text = property(properties, "BUSNUM")) bus = sysfiles::parseUnsigned(*text);
    if (auto text = property(properties, "DEVNUM")) devnum = sysfiles::parseUnsigned(*text);
    // The device node "bus/usb/BBB/DDD" carries both as well.
    if (auto node = property(properties, "DEVNAME"); node && (!bus || !devnum)) {
        // For "/dev/bus/usb/001/005" the file name gives device 5 and its folder bus 1. Only a
        // number the properties did not give is taken from here.
        fs::path path(*node);
        devnum = devnum ? devnum : sysfiles::parseUnsigned(path.filename().string());
        bus = bus ? bus : sysfiles::parseUnsigned(path.parent_path().filename().string());
    }
    // Each number must fit in 32 bits, or it would spill out of its half of the id below.
    if (!bus || !devnum || *bus > 0xffffffffu || *devnum > 0xffffffffu) return std::nullopt;
    // Bus in the high half, device number in the low: bus 1, device 5 is 0x100000005. The
    // listing's ids must be built the same way, as arrivals are looked up by them and departures
    // are reported by id alone.
    std::uint64_t id = *bus << 32 | *devnum;

    UsbChange change;
    change.added = action == "add";
    change.entry.id = id;
    if (!change.added) return change;
    for (const UsbDeviceEntry& entry : listing)
        if (entry.id == id) {
            change.entry = entry;
            return change;
        }
    // The listing may have been read before this device appeared in it, or the device may already
    // be gone again.
    change.entry = entryFromProperties(properties, id, *bus, name);
    return change;
}

}  // namespace linuxusb

namespace {

struct UdevUnref {
    void operator()(udev* u) const { udev_unref(u); }
    void operator()(udev_monitor* m) const { udev_monitor_unref(m); }
    void operator()(udev_device* d) const { udev_device_unref(d); }
};

}  // namespace

struct LinuxUsbHotplugRegistry::Monitor {
    std::unique_ptr<udev, UdevUnref> context;
    // Declared after the context, so it is released before it.
    std::unique_ptr<udev_monitor, UdevUnref> monitor;
    Handlers handlers;
    // Last, so that it goes first: nothing is read from a monitor being taken down.
    std::unique_ptr<EventLoop::Handle> watch;

    // Everything the monitor holds now; a run of arrivals or of departures is handed over as one batch.
    void drain(const LinuxUsbRegistry& registry) {
        std::optional<std::vector<UsbDeviceEntry>> listing;
        std::vector<UsbDeviceEntry> added;
        std::vector<std::uint64_t> removed;
        // At most one of the two lists is filled at any time, because drain flushes whenever the
        // direction changes. Arrivals of A and B, then A's departure, then C's arrival reach the
        // handlers as three calls in that order.
        auto flush = [&] {
            if (!added.empty() && handlers.added) handlers.added(added);
            if (!removed.empty() && handlers.removed) handlers.removed(removed);
            added.clear();
            removed.clear();
        };
        while (std::unique_ptr<udev_device, UdevUnref> device{udev_monitor_receive_device(monitor.get())}) {
            std::map<std::string, std::string> properties;
            for (auto* item = udev_device_get_properties_list_entry(device.get()); item;
                 item = udev_list_entry_get_next(item)) {
                const char* value = udev_list_entry_get_value(item);
                properties[udev_list_entry_get_name(item)] = value ? value : "";
            }
            // The registry is read only once an arrival needs it, and that reading then serves the
            // whole run of arrivals.
            if (properties["ACTION"] == "add" && !listing) listing = registry.devices();
            auto change =
                linuxusb::changeFromUevent(properties, listing ? *listing : std::vector<UsbDeviceEntry>{});
            if (!change) continue;
            if (change->added) {
                if (!removed.empty()) flush();
                added.push_back(std::move(change->entry));
            } else {
                if (!added.empty()) flush();
                removed.push_back(change->entry.id);
                // A later arrival in this round must see the registry as it is after this departure.
                listing.reset();
            }
        }
        flush();
    }
};

LinuxUsbHotplugRegistry::LinuxUsbHotplugRegistry(EventLoop& loop, fs::path root, fs::path udevControl)
    : LinuxUsbRegistry(std::move(root)), loop_(loop), udevControl_(std::move(udevControl)) {}

LinuxUsbHotplugRegistry::~LinuxUsbHotplugRegistry() = default;

// Can succeed once; a second call is refused while a monitor exists. On failure the half-made
// monitor is dropped and monitor_ stays empty, so a later call can try again.
bool LinuxUsbHotplugRegistry::watch(Handlers handlers) {
    if (monitor_) return false;
    // Without udev running, a udev monitor can be made but never hears anything.
    std::error_code ec;
    if (!fs::exists(udevControl_, ec)) return false;
    auto monitor = std::make_unique<Monitor>();
    monitor->context.reset(udev_new());
    if (!monitor->context) return false;
    // The "udev" source delivers events after udev has processed its rules, which is what adds the
    // ID_ properties read above. The filter goes in before receiving is enabled, so that no
    // unfiltered event gets queued.
    monitor->monitor.reset(udev_monitor_new_from_netlink(monitor->context.get(), "udev"));
    if (!monitor->monitor ||
        udev_monitor_filter_add_match_subsystem_devtype(monitor->monitor.get(), "usb", "usb_device") < 0 ||
        udev_monitor_enable_receiving(monitor->monitor.get()) < 0)
        return false;
    int fd = udev_monitor_get_fd(monitor->monitor.get());
    if (fd < 0) return false;
    monitor->handlers = std::move(handlers);
    // The pointer stays good when the unique_ptr is moved into monitor_, since the object itself
    // does not move, and the watch that uses it is owned by that same object. The handlers are set
    // before the watch exists, so drain never runs without them.
    Monitor* raw = monitor.get();
    monitor->watch = loop_.watchReadable(fd, [this, raw] { raw->drain(*this); });
    monitor_ = std::move(monitor);
    return true;
}

}  // namespace roomtrace
