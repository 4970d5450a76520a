#include <gtest/gtest.h>

#include <set>

#include "Platform/linux/LinuxUsbRegistry.hpp"
#include "Support/TestEnv.hpp"
#include "Support/UsbEntries.hpp"
#include "SystemProbe.hpp"
#include "USBSpeedCheck.hpp"

namespace roomtrace {
namespace {

namespace fs = std::filesystem;
using test::writeFile;

// A sysfs tree laid out as the kernel lays it out: the devices under their host controller's PCI
// function, nested by hub, and the bus listing made of relative links into that tree.
class SysfsTree {
  public:
    // `descriptors`: each device also shows its raw descriptors, as a real kernel does.
    explicit SysfsTree(fs::path root, bool descriptors = false)
        : root_(std::move(root)), descriptors_(descriptors) {}

    struct Device {
        std::string product;
        int vendor = 0, productId = 0;
        const char* speed = "480";
        const char* version = " 2.00";
        int deviceClass = 0;
        std::vector<int> interfaceClasses;
    };

    void rootHub(int bus, const char* speed, const char* version, int ports) {
        fs::path hub = controller_ / ("usb" + std::to_string(bus));
        write(hub, {{"busnum", std::to_string(bus)},
                    {"devnum", "1"},
                    {"devpath", "0"},
                    {"speed", speed},
                    {"version", version},
                    {"maxchild", std::to_string(ports)},
                    {"bDeviceClass", "09"},
                    {"idVendor", "1d6b"},
                    {"product", "xHCI Host Controller"}});
        for (int port = 1; port <= ports; ++port)
            writeFile(root_ / hub / portFolder(bus, port) / "connect_type", "hotplug\n");
        link("usb" + std::to_string(bus), hub);
    }

    // The SuperSpeed root port's link to the USB 2 root port of the same connector.
    void peer(int bus, int port, int usb2Bus, int usb2Port) {
        fs::create_directory_symlink(
            "../../../" + portFolder(usb2Bus, usb2Port).string(),
            root_ / controller_ / ("usb" + std::to_string(bus)) / portFolder(bus, port) / "peer");
    }

    // `name` is the kernel's, such as "1-7.2"; its hub must be added first.
    void device(const std::string& name, const Device& d) {
        fs::path folder = folderOf(name);
        auto dash = name.find('-');
        char ids[32];
        std::snprintf(ids, sizeof ids, "%04x %04x %02x", d.vendor, d.productId, d.deviceClass);
        std::vector<std::pair<std::string, std::string>> files = {{"busnum", name.substr(0, dash)},
                                                                  {"devnum", std::to_string(++devnum_)},
                                                                  {"devpath", name.substr(dash + 1)},
                                                                  {"speed", d.speed},
                                                                  {"version", d.version},
                                                                  {"idVendor", std::string(ids, 4)},
                                                                  {"idProduct", std::string(ids + 5, 4)},
                                                                  {"bDeviceClass", std::string(ids + 10, 2)},
                                                                  {"bcdDevice", "0100"}};
        if (!d.product.empty()) files.push_back({"product", d.product});
        write(folder, files);
        if (descriptors_) writeFile(root_ / folder / "descriptors", rawDescriptors(d));
        for (std::size_t i = 0; i < d.interfaceClasses.size(); ++i) {
            std::string interface = name + ":1." + std::to_string(i);
            char cls[8];
            std::snprintf(cls, sizeof cls, "%02x", d.interfaceClasses[i] >> 8);
            char sub[8];
            std::snprintf(sub, sizeof sub, "%02x", d.interfaceClasses[i] & 0xff);
            write(folder / interface, {{"bInterfaceClass", cls}, {"bInterfaceSubClass", sub}});
            link(interface, folder / interface);
        }
        link(name, folder);
    }

  private:
    // The device descriptor, then one configuration (value 1) with the interfaces, each as its alternate
    // setting 0 followed by a setting 1 of another class that must not count.
    static std::string rawDescriptors(const Device& d) {
        std::string raw;
        auto word = [&](int value) {
            raw += static_cast<char>(value & 0xff);
            raw += static_cast<char>(value >> 8);
        };
        raw += {18, 1};
        word(linuxusb::bcdFromVersion(d.version).value_or(0));
        raw += {static_cast<char>(d.deviceClass), 0, 0, 64};
        word(d.vendor);
        word(d.productId);
        word(0x0100);
        raw += {0, static_cast<char>(d.product.empty() ? 0 : 2), 0, 1};
        const auto count = static_cast<int>(d.interfaceClasses.size());
        raw += {9, 2};
        word(9 + count * 18);
        raw += {static_cast<char>(count), 1, 0, static_cast<char>(0x80), 50};
        for (int i = 0; i < count; ++i)
            for (char alternate : {0, 1})
                raw += {9,
                        4,
                        static_cast<char>(i),
                        alternate,
                        0,
                        static_cast<char>(alternate ? 0xff : d.interfaceClasses[i] >> 8),
                        static_cast<char>(alternate ? 0xff : d.interfaceClasses[i] & 0xff),
                        0,
                        0};
        return raw;
    }

    static fs::path portFolder(int bus, int port) {
        return fs::path(std::to_string(bus) + "-0:1.0") /
               ("usb" + std::to_string(bus) + "-port" + std::to_string(port));
    }

    fs::path folderOf(const std::string& name) const {
        auto dot = name.rfind('.');
        if (dot == std::string::npos) return controller_ / ("usb" + name.substr(0, name.find('-'))) / name;
        return folderOf(name.substr(0, dot)) / name;
    }

    void write(const fs::path& folder, const std::vector<std::pair<std::string, std::string>>& files) {
        for (auto& [file, content] : files) writeFile(root_ / folder / file, content + "\n");
    }

    void link(const std::string& name, const fs::path& target) {
        fs::create_directories(root_ / "bus/usb/devices");
        fs::create_directory_symlink("../../.." / target, root_ / "bus/usb/devices" / name);
    }

    fs::path root_;
    bool descriptors_ = false;
    fs::path controller_ = "devices/pci0000:00/0000:00:14.0";
    int devnum_ = 1;
};

// An xHCI controller as Intel's are: 16 USB 2 ports, 8 SuperSpeed ports, SuperSpeed port k beside USB 2
// port k + 4. A dock (a USB 3 hub) on connector 7 with a MIDI keyboard and an audio interface, both
// USB 2 gear; on a USB 3 cable its hub enumerates on both halves, on a USB 2 cable only on the USB 2 one.
void studioController(const fs::path& root, bool usb3Cable, bool descriptors = false) {
    SysfsTree tree(root, descriptors);
    tree.rootHub(1, "480", " 2.00", 16);
    tree.rootHub(2, "10000", " 3.10", 8);
    for (int port = 1; port <= 8; ++port) tree.peer(2, port, 1, port + 4);
    SysfsTree::Device dock2{"Studio Dock", 0x2188, 0x5500, "480", " 2.10", 9, {0x0900}};
    SysfsTree::Device dock3{"Studio Dock", 0x2188, 0x5501, "5000", " 3.20", 9, {0x0900}};
    tree.device("1-7", dock2);
    if (usb3Cable) tree.device("2-3", dock3);
    tree.device("1-7.2", {"Launchkey 49", 0x1235, 0x0135, "12", " 2.00", 0, {0x0101, 0x0103}});
    tree.device("1-7.3", {"Scarlett 2i2", 0x1235, 0x8210, "480", " 2.00", 0xef, {0x0101, 0x0102}});
}

TEST(LinuxUsbRegistry, BothHalvesOfOneXhciControllerAreOneController) {
    TempDir usb3, usb2;
    studioController(usb3.path(), true);
    studioController(usb2.path(), false);
    USBMap onUsb3 = SystemProbe::usbMap(LinuxUsbRegistry(usb3.path()));
    USBMap onUsb2 = SystemProbe::usbMap(LinuxUsbRegistry(usb2.path()));

    std::vector<std::pair<std::string, std::uint32_t>> placed;
    for (const auto& d : onUsb3.devices) placed.push_back({d.name, d.location});
    // The dock's SuperSpeed half is on connector 7 too, beside its USB 2 half: it takes the number after
    // the 16 USB 2 ports plus its own SuperSpeed port (19, a wide port).
    using Placed = std::vector<std::pair<std::string, std::uint32_t>>;
    EXPECT_EQ(placed, (Placed{{"Studio Dock", 0x01013000},
                              {"Studio Dock", 0x01700000},
                              {"Launchkey 49", 0x01720000},
                              {"Scarlett 2i2", 0x01730000}}));
    EXPECT_EQ(onUsb3.controllers(), std::vector<std::uint32_t>{1});
    EXPECT_EQ(onUsb3.portName(1), "Studio Dock");

    // What the controller once did is remembered across its two halves: on the USB 2 cable the dock has
    // lost its fast lane.
    USBMemory memory;
    memory.learn(onUsb3, 1'800'000'000);
    auto findings = USBSpeedCheck::findings(onUsb2, memory, 1'800'000'060, {});
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].kind, USBFinding::Kind::portLostUSB3);
    EXPECT_EQ(findings[0].key, "port:1");
    EXPECT_EQ(findings[0].text, "Studio Dock lost its fast lane");
    // Back on the USB 3 cable: nothing is slow.
    EXPECT_TRUE(USBSpeedCheck::findings(onUsb3, memory, 1'800'000'120, {}).empty());
}

TEST(LinuxUsbRegistry, ASuperSpeedDeviceSitsAtItsConnector) {
    TempDir dir;
    SysfsTree tree(dir.path());
    tree.rootHub(3, "480", " 2.00", 4);
    tree.rootHub(4, "5000", " 3.00", 2);
    tree.peer(4, 1, 3, 2);  // port 2 has no peer: nothing says which connector it is
    tree.device("4-1", {"Stick", 0x0781, 0x5581, "5000", " 3.20", 0, {0x0806}});
    tree.device("4-2", {"Disk", 0x0781, 0x5582, "5000", " 3.20", 0, {0x0806}});
    tree.device("3-1", {"Keys", 0x1235, 0x0135, "12", " 2.00", 0, {0x0103}});
    std::vector<std::uint32_t> locations;
    for (const auto& d : LinuxUsbRegistry(dir.path()).devices()) locations.push_back(*d.locationId);
    EXPECT_EQ(locations, (std::vector<std::uint32_t>{0x03100000, 0x03200000, 0x03600000}));
}

TEST(LinuxUsbRegistry, DevicesBehindPortsFromSixteenUpAllAppear) {
    TempDir dir;
    auto device = [&](const std::string& name, const std::string& product, bool hub) {
        writeFile(dir / ("bus/usb/devices/" + name + "/product"), product + "\n");
        writeFile(dir / ("bus/usb/devices/" + name + "/bDeviceClass"), hub ? "09\n" : "00\n");
    };
    writeFile(dir / "bus/usb/devices/usb3/maxchild", "20\n");
    device("3-2", "Hub two", true);
    device("3-2.20", "Keys", false);
    device("3-18", "Hub eighteen", true);
    device("3-18.2", "Pads", false);
    device("3-19", "Mouse", false);
    USBMap map = SystemProbe::usbMap(LinuxUsbRegistry(dir.path()));
    std::set<std::uint32_t> distinct;
    for (const auto& d : map.devices) distinct.insert(d.location);
    EXPECT_EQ(map.devices.size(), 5u);
    EXPECT_EQ(distinct.size(), 5u);
    auto parentName = [&](const std::string& name) -> std::string {
        for (const auto& d : map.devices)
            if (d.name == name) return map.parent(d) ? map.parent(d)->name : "(root)";
        return "(missing)";
    };
    EXPECT_EQ(parentName("Keys"), "Hub two");
    EXPECT_EQ(parentName("Pads"), "Hub eighteen");
    EXPECT_EQ(parentName("Hub eighteen"), "(root)");
    EXPECT_EQ(parentName("Mouse"), "(root)");
}

const UsbDeviceEntry* byLocation(const std::vector<UsbDeviceEntry>& devices, std::uint32_t location) {
    for (const auto& device : devices)
        if (device.locationId == location) return &device;
    return nullptr;
}

TEST(LinuxUsbRegistry, ReadsTheStudioTreeWithoutRootHubsOrInterfaces) {
    auto devices = LinuxUsbRegistry(std::string(ROOMTRACE_FIXTURES) + "/sysfs").devices();
    std::vector<std::uint32_t> locations;
    for (const auto& device : devices) locations.push_back(device.locationId.value_or(0));
    // Bus order, then the port path as numbers. Buses 1 and 2 are the two halves of one xHCI controller:
    // the USB 3.1 half of the hub on connector 1 takes the number after the USB 2 root hub's 12 ports.
    EXPECT_EQ(locations, (std::vector<std::uint32_t>{0x01100000, 0x01110000, 0x01112000, 0x01113000,
                                                     0x01140000, 0x01D00000}));

    const UsbDeviceEntry* keyboard = byLocation(devices, 0x01112000);
    ASSERT_NE(keyboard, nullptr);
    EXPECT_EQ(*keyboard, test::usbEntry({.id = (1ull << 32) | 5,
                                         .name = "Launchkey 49 MK3",
                                         .vendorName = "Focusrite A.E. Ltd",
                                         .vendorId = 0x1235,
                                         .productId = 0x0135,
                                         .locationId = 0x01112000,
                                         .bcdUsb = 0x0200,
                                         .bcdDevice = 0x0412,
                                         .speed = 1,
                                         .deviceClass = 0,
                                         .interfaces = {{1, 1}, {1, 3}, {3, 0}}}));

    const UsbDeviceEntry* audio = byLocation(devices, 0x01140000);
    ASSERT_NE(audio, nullptr);
    EXPECT_EQ(audio->serial, "Y8ZK4QX1234567");
    EXPECT_EQ(audio->interfaces.size(), 4u);

    const UsbDeviceEntry* dockUsb3 = byLocation(devices, 0x01D00000);
    ASSERT_NE(dockUsb3, nullptr);
    EXPECT_EQ(dockUsb3->speed, 3);
    EXPECT_EQ(dockUsb3->bcdUsb, 0x0320);
    EXPECT_EQ(dockUsb3->deviceClass, 9);

    const UsbDeviceEntry* nameless = byLocation(devices, 0x01113000);
    ASSERT_NE(nameless, nullptr);
    EXPECT_EQ(nameless->registryName, std::nullopt);
    EXPECT_EQ(nameless->vendorName, std::nullopt);
    EXPECT_EQ(nameless->bcdUsb, 0x0110);
    EXPECT_EQ(nameless->vendorId, 0x1a86);
}

TEST(LinuxUsbRegistry, MissingEmptyOrGarbageFilesGiveAbsentFacts) {
    TempDir dir;
    auto device = dir / "bus/usb/devices/3-2.5";
    writeFile(device / "idVendor", "zzzz\n");
    writeFile(device / "idProduct", "");
    writeFile(device / "version", "three\n");
    writeFile(device / "speed", "2500\n");  // wireless USB has no speed code
    writeFile(device / "bcdDevice", "12345678\n");
    writeFile(device / "product", "\n");
    writeFile(device / "devnum", "-1\n");
    writeFile(device / "3-2.5:1.0/bInterfaceClass", "xx\n");
    writeFile(device / "3-2.5:1.1/bInterfaceClass", "0e\n");
    writeFile(device / "3-2.5:1.1/bInterfaceSubClass", "\n");
    writeFile(dir / "bus/usb/devices/usb3/idVendor", "1d6b\n");

    auto devices = LinuxUsbRegistry(dir.path()).devices();
    ASSERT_EQ(devices.size(), 1u);
    // The bus comes from the folder's name; there is no device number.
    EXPECT_EQ(
        devices[0],
        test::usbEntry({.id = 3ull << 32, .locationId = 0x03250000, .interfaces = {{0x0e, std::nullopt}}}));
}

// The names alone, read on every refresh, are those of the whole entries, in the same order.
TEST(LinuxUsbRegistry, NamesAreThoseOfTheWholeEntries) {
    TempDir dir;
    SysfsTree tree(dir.path());
    tree.rootHub(1, "480", " 2.00", 4);
    tree.device("1-2", {"USB2.0 Hub", 0x05e3, 0x0610, "480", " 2.10", 9, {0x0900}});
    tree.device("1-2.10", {"KeyLab 61", 0x1c75, 0x028a, "480", " 2.00", 0, {}});
    tree.device("1-2.3", {"", 0x1a86, 0x7523, "12", " 2.00", 0, {}});
    tree.device("1-1", {"Scarlett 18i20 USB", 0x1235, 0x8215, "480", " 2.00", 0, {}});
    for (const std::string& root : {std::string(ROOMTRACE_FIXTURES) + "/sysfs", dir.path().string()}) {
        LinuxUsbRegistry registry(root);
        std::vector<std::string> names;
        for (const auto& entry : registry.devices())
            if (entry.registryName) names.push_back(*entry.registryName);
        EXPECT_FALSE(names.empty()) << root;
        EXPECT_EQ(registry.deviceNames(), names) << root;
    }
    EXPECT_TRUE(LinuxUsbRegistry(dir / "missing").deviceNames().empty());
}

// A device's strings are whatever bytes it sends: the entries and the names alone give them in the system's
// clean form, the same text both ways.
TEST(LinuxUsbRegistry, DeviceStringsAreReadClean) {
    const std::string bad = "\xEF\xBF\xBD";
    TempDir dir;
    auto device = dir / "bus/usb/devices/1-1";
    writeFile(device / "product", "Keys\x1b]0;PWNED\x07\xff\xc2\x9b\t49\n");
    writeFile(device / "manufacturer", std::string("Acme\0\x7f", 6) + "\n");
    writeFile(device / "serial", "A1\rB2\n");
    writeFile(device / "devnum", "2\n");
    const std::string clean = "Keys" + bad + "]0;PWNED" + bad + bad + bad + " 49";
    auto devices = LinuxUsbRegistry(dir.path()).devices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].productName, clean);
    EXPECT_EQ(devices[0].registryName, clean);
    EXPECT_EQ(devices[0].vendorName, "Acme" + bad + bad);
    EXPECT_EQ(devices[0].serial, "A1 B2");
    EXPECT_EQ(LinuxUsbRegistry(dir.path()).deviceNames(), std::vector<std::string>{clean});
}

// Where the kernel shows a device's descriptors, the numbers and interfaces come from them in one read;
// the entries are the same as those read from the attribute files one by one.
TEST(LinuxUsbRegistry, DescriptorsGiveTheSameEntriesAsTheAttributeFiles) {
    TempDir plain, described;
    studioController(plain.path(), true);
    studioController(described.path(), true, true);
    // A device that names no product string has none, whatever file lies beside it.
    SysfsTree(described.path(), true).device("1-8", {"", 0x1a86, 0x7523, "12", " 1.10", 0xff, {0xff00}});
    SysfsTree(plain.path()).device("1-8", {"", 0x1a86, 0x7523, "12", " 1.10", 0xff, {0xff00}});
    writeFile(described / "bus/usb/devices/1-8/product", "stale\n");
    auto expected = LinuxUsbRegistry(plain.path()).devices();
    ASSERT_EQ(expected.size(), 5u);
    EXPECT_EQ(LinuxUsbRegistry(described.path()).devices(), expected);
}

TEST(LinuxUsbRegistry, InterfacesOfTheActiveConfigurationFromTheDescriptors) {
    auto bytes = [](std::initializer_list<int> values) {
        std::string raw;
        for (int value : values) raw += static_cast<char>(value);
        return raw;
    };
    const std::string device =
        bytes({18, 1, 0x10, 0x02, 0xef, 2, 1, 64, 0x35, 0x12, 0x11, 0x82, 0x00, 0x01, 1, 2, 3, 2});
    // Configuration 1: interface 0 (audio control), an endpoint, interface 1 only as setting 1 (streaming);
    // configuration 2: interface 0 as vendor-specific.
    const std::string first = bytes({9, 2, 34, 0,    2, 1, 0, 0x80, 50, 9, 4, 0, 0, 0, 1, 1, 0,
                                     0, 7, 5,  0x81, 3, 8, 0, 1,    9,  4, 1, 1, 1, 1, 2, 0, 0});
    const std::string second = bytes({9, 2, 18, 0, 1, 2, 0, 0x80, 50, 9, 4, 0, 0, 0, 0xff, 3, 0, 0});
    const std::string raw = device + first + second;
    auto parsed = linuxusb::deviceDescriptor(raw);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, (linuxusb::DeviceDescriptor{0x0210, 0xef, 0x1235, 0x8211, 0x0100, true, true, true}));
    struct Case {
        std::string raw;
        int configuration, number;
        std::optional<UsbInterface> interface;
    } cases[] = {
        {raw, 1, 0, UsbInterface{1, 1}},
        {raw, 1, 1, UsbInterface{1, 2}},
        {raw, 2, 0, UsbInterface{0xff, 3}},
        {raw, 1, 2, std::nullopt},
        {raw, 3, 0, std::nullopt},
        {device + first.substr(0, 14), 1, 0, std::nullopt},          // cut inside the interface
        {device + bytes({9, 2, 0, 0}) + first, 1, 0, std::nullopt},  // a configuration without a length
        {device, 1, 0, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(linuxusb::interfaceDescriptor(c.raw, c.configuration, c.number), c.interface)
            << c.configuration << "." << c.number << " of " << c.raw.size() << " bytes";
    EXPECT_FALSE(linuxusb::deviceDescriptor(raw.substr(0, 17)));
    EXPECT_FALSE(linuxusb::deviceDescriptor(first));
}

TEST(LinuxUsbRegistry, NoDeviceFolderGivesNoDevices) {
    TempDir dir;
    EXPECT_TRUE(LinuxUsbRegistry(dir.path()).devices().empty());
    EXPECT_TRUE(LinuxUsbRegistry(dir / "missing").devices().empty());
}

TEST(LinuxUsbRegistry, VersionSpeedAndLocationTexts) {
    struct Case {
        const char* text;
        std::optional<int> bcd;
    } versions[] = {{" 2.10", 0x0210},   {" 3.20\n", 0x0320},    {" 1.1", 0x0110},        {"", std::nullopt},
                    {"2", std::nullopt}, {"2.x0", std::nullopt}, {"123.00", std::nullopt}};
    for (auto& c : versions) EXPECT_EQ(linuxusb::bcdFromVersion(c.text), c.bcd) << c.text;

    struct SpeedCase {
        const char* text;
        std::optional<int> code;
    } speeds[] = {{"1.5", 0},
                  {"12", 1},
                  {"480", 2},
                  {"5000", 3},
                  {"10000", 4},
                  {"20000\n", 5},
                  {"53.3", std::nullopt},
                  {"", std::nullopt},
                  {"unknown", std::nullopt}};
    for (auto& c : speeds) EXPECT_EQ(linuxusb::speedCode(c.text), c.code) << c.text;

    struct LocationCase {
        std::uint64_t bus;
        const char* path;
        std::optional<std::uint32_t> location;
    } locations[] = {{1, "1.4.2", 0x01142000},       {20, "1", 0x14100000},
                     {2, "1.2.3.4.5.6", 0x02123456}, {2, "1.2.3.4.5.6.7", std::nullopt},
                     {1, "15", 0x01F00000},          {1, "16", 0x01010000},
                     {1, "17.3", 0x01011300},        {1, "255", 0x010FF000},
                     {1, "3.20", 0x01301400},        {1, "3.20.2.1", 0x01301421},
                     {1, "18.20", 0x01012014},       {1, "1.2.3.4.16", std::nullopt},
                     {1, "18.2.20", std::nullopt},   {1, "256", std::nullopt},
                     {1, "0", std::nullopt},         {1, "1..2", std::nullopt},
                     {1, "1.", std::nullopt},        {256, "1", std::nullopt},
                     {1, "", std::nullopt}};
    for (auto& c : locations) EXPECT_EQ(linuxusb::locationId(c.bus, c.path), c.location) << c.path;
}

}  // namespace
}  // namespace roomtrace
