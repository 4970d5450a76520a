/*
 * Checks how SystemProbe turns raw process and USB entries into the values the rules work on.
 * Simulated tables supply entries with chosen fields missing, and a sysfs folder among the
 * fixtures runs the Linux reader through the same path. The process tests cover filtering and path
 * matching. The USB tests go from names to single devices and then to the whole map, where devices
 * gain what only their neighbours can tell, such as a hub's name.
 */
#include <gtest/gtest.h>

#include "Platform/linux/LinuxUsbRegistry.hpp"
#include "Platform/sim/SimProcessTable.hpp"
#include "Platform/sim/SimUsbRegistry.hpp"
#include "SystemProbe.hpp"

namespace roomtrace {
namespace {

using SystemProbe::Process;

// No start time means no info at all, which is how a process that ended between listing and
// reading looks. No path stands for one whose path cannot be read.
SimProcess process(std::int32_t pid, std::optional<std::string> path, std::optional<double> started) {
    SimProcess process;
    process.pid = pid;
    process.path = std::move(path);
    if (started) process.info = ProcessInfo{1, *started, ""};
    return process;
}

// Each entry left out fails on one ground only: no path, no info, a pid of zero or below, or an
// empty path. The rest keep the table's order and are not sorted by pid, so 40 comes before 5.
TEST(SystemProbe, ProcessesLeaveOutWhatCannotBeRead) {
    SimStudio studio;
    studio.processes = {process(40, "/usr/bin/b", 200.5),
                        process(2, std::nullopt, 1),                // a kernel thread
                        process(7, "/usr/bin/gone", std::nullopt),  // ended meanwhile
                        process(0, "/idle", 1),
                        process(-3, "/bad", 1),
                        process(9, "", 1),
                        process(5, "/usr/bin/a", 100)};
    EXPECT_EQ(SystemProbe::processes(SimProcessTable(studio)),
              (std::vector<Process>{{40, "/usr/bin/b", 200.5}, {5, "/usr/bin/a", 100}}));
    EXPECT_TRUE(SystemProbe::processes(SimProcessTable({})).empty());
}

// A path counts by its ending, wherever the application lies and whatever its bundle is called,
// and the earliest start among the matches wins: 300 and 200 give 200. Matching comes before the
// minimum, so in the last case the earlier 100 of a path that does not match is ignored and 500
// stands.
TEST(SystemProbe, LogicStarted) {
    const std::string logic = "/Applications/Logic Pro X.app/Contents/MacOS/Logic Pro";
    struct Case {
        std::vector<Process> processes;
        std::optional<double> started;
    } cases[] = {
        {{}, std::nullopt},
        {{{1, logic, 300}, {2, "/Volumes/Old/Logic Pro.app/Contents/MacOS/Logic Pro", 200}, {3, "/bin/x", 1}},
         200},
        {{{1, logic + " -x", 100}, {2, logic + "2", 100}, {3, "/Contents/MacOS/Logic Pro/helper", 100}},
         std::nullopt},
        {{{1, logic + " -x", 100}, {2, logic, 500}}, 500},
    };
    for (const auto& c : cases) EXPECT_EQ(SystemProbe::logicStarted(c.processes), c.started);
}

// The comparison is exact: a different case, a trailing space, a missing first slash or an empty
// path each mean not running.
TEST(SystemProbe, RunningComparesWholePaths) {
    const std::string agent = "/opt/Stagewarden.app/Contents/MacOS/stagewarden-recorder";
    std::vector<Process> processes = {{1, "/usr/bin/a", 0}, {2, agent, 0}};
    EXPECT_TRUE(SystemProbe::running(agent, processes));
    for (const std::string& other : std::vector<std::string>{
             "/opt/stagewarden.app/Contents/MacOS/stagewarden-recorder", agent + " ", agent.substr(1), ""})
        EXPECT_FALSE(SystemProbe::running(other, processes)) << other;
}

// Sets only the name and the place; a test fills in the other fields it cares about. An entry
// without a location can be listed by name but gets no place in the map.
UsbDeviceEntry entry(std::optional<std::string> registryName, std::optional<std::uint32_t> location) {
    UsbDeviceEntry entry;
    entry.registryName = std::move(registryName);
    entry.locationId = location;
    return entry;
}

// Only a missing name leaves an entry out here. One without a location stays, and so does the
// generic "IOUSBHostDevice", which the map would replace.
TEST(SystemProbe, UsbDeviceNamesInRegistryOrder) {
    SimUsbRegistry registry({entry("Scarlett 2i2 USB", 0x14100000), entry(std::nullopt, 0x14200000),
                             entry("IOUSBHostDevice", std::nullopt), entry("Launchkey", 0x14110000)});
    EXPECT_EQ(SystemProbe::usbDeviceNames(registry),
              (std::vector<std::string>{"Scarlett 2i2 USB", "IOUSBHostDevice", "Launchkey"}));
    EXPECT_TRUE(SystemProbe::usbDeviceNames(SimUsbRegistry({})).empty());
}

// A product name goes before the registry name, and ids stand in when both are missing.
TEST(SystemProbe, UsbDeviceFieldsAndFallbacks) {
    UsbDeviceEntry full = entry("IOUSBHostDevice", 0x14120000);
    full.productName = "Studio Interface";
    full.vendorName = "Maker";
    full.serial = "S1";
    full.vendorId = 0x1235;
    full.productId = 0x8210;
    full.bcdUsb = 0x0210;
    full.bcdDevice = 0x0627;
    full.speed = 2;
    full.deviceClass = 0xef;
    // Each pair is packed as class times 256 plus subclass, and repeats fold into one: {1, 2}
    // twice gives a single 0x0102. A missing subclass counts as 0, so 0xfe becomes 0xfe00.
    full.interfaces = {{1, 1}, {1, 2}, {1, 2}, {0xfe, std::nullopt}};
    EXPECT_EQ(SystemProbe::usbDevice(full), (USBDevice{"Studio Interface",
                                                       0x1235,
                                                       0x8210,
                                                       "S1",
                                                       0x0210,
                                                       2,
                                                       0x14120000,
                                                       false,
                                                       "Maker",
                                                       {0x0101, 0x0102, 0xfe00},
                                                       0x0627}));

    // Missing ids and versions read as 0, but a missing speed reads as -1 and a missing serial
    // stays empty.
    EXPECT_EQ(SystemProbe::usbDevice(entry(std::nullopt, 0x14100000)),
              (USBDevice{"USB device 0000:0000", 0, 0, std::nullopt, 0, -1, 0x14100000, false, "", {}, 0}));
    // A device without a product string is named after its ids, and passed over like a generic name.
    UsbDeviceEntry nameless = entry(std::nullopt, 0x14110000);
    nameless.vendorId = 0x1234, nameless.productId = 0xabcd;
    UsbDeviceEntry keys = entry("Keys", 0x14120000);
    keys.interfaces = {{1, 3}};
    // Locations nest by their hex digits: 0x14110000 and 0x14120000 both lie below 0x14100000. The
    // nameless device comes first there, yet a name made of ids would say nothing about the hub,
    // so the hub takes its name from Keys.
    USBMap map = SystemProbe::usbMap(SimUsbRegistry({entry(std::nullopt, 0x14100000), nameless, keys}));
    ASSERT_EQ(map.devices.size(), 3u);
    EXPECT_EQ(map.devices[0].name, "hub inside Keys");
    EXPECT_EQ(map.devices[1].name, "USB device 1234:abcd");
    EXPECT_EQ(SystemProbe::usbDevice(entry("Launchkey", std::nullopt)), std::nullopt);

    // Device class 9 makes a hub, and so does "hub" anywhere in the name in either case, even
    // inside "Thunderhub". Class 9 on an interface alone does not.
    struct HubCase {
        const char* name;
        std::optional<int> deviceClass;
        std::vector<UsbInterface> interfaces;
        bool isHub;
    } hubs[] = {
        {"Studio Dock", 9, {}, true},
        {"4-Port HUB", 0, {}, true},
        {"Thunderhub Pro", std::nullopt, {}, true},
        {"Launchkey", 0, {}, false},
        {"Launchkey", std::nullopt, {{9, 0}}, false},
    };
    for (const auto& c : hubs) {
        UsbDeviceEntry device = entry(c.name, 0x14100000);
        device.deviceClass = c.deviceClass;
        device.interfaces = c.interfaces;
        // Stops the test before the next line reads an empty optional.
        ASSERT_TRUE(SystemProbe::usbDevice(device));
        EXPECT_EQ(SystemProbe::usbDevice(device)->isHub, c.isHub) << c.name;
    }
}

// The keyboard is registered before its hub but comes after it in the map, which is ordered by
// location. The entry without a location is dropped, which leaves two devices.
TEST(SystemProbe, UsbMapNamesAGenericHubAfterItsDevice) {
    UsbDeviceEntry hub = entry("IOUSBHostDevice", 0x14100000);
    UsbDeviceEntry keyboard = entry("Launchkey", 0x14110000);
    keyboard.interfaces = {{1, 3}};
    keyboard.speed = 1;
    SimUsbRegistry registry({keyboard, entry("Unplaced", std::nullopt), hub});
    USBMap map = SystemProbe::usbMap(registry);
    ASSERT_EQ(map.devices.size(), 2u);
    EXPECT_EQ(map.devices[0].name, "hub inside Launchkey");
    // Nothing set on this entry says hub, and usbDevice gives false for such a bare entry; the
    // device below it makes it one.
    EXPECT_TRUE(map.devices[0].isHub);
    EXPECT_EQ(map.devices[1].name, "Launchkey");
    EXPECT_EQ(SystemProbe::usbMap(SimUsbRegistry({})), USBMap());
}

// Each hex digit after the first byte of a location is a port on the way down, so 0x01112000 is
// reached through ports 1, 1 and 2. One device in the fixture has no name of its own and shows the
// fallback to ids.
TEST(SystemProbe, UsbMapOfTheSysfsFixture) {
    USBMap map = SystemProbe::usbMap(LinuxUsbRegistry(std::string(ROOMTRACE_FIXTURES) + "/sysfs"));
    struct Row {
        std::string name;
        std::uint32_t location;
        int speed;
        bool isHub;
        USBDevice::Role role;
    };
    std::vector<Row> rows;
    for (const auto& d : map.devices) rows.push_back({d.name, d.location, d.speed, d.isHub, d.role()});
    auto expected = std::vector<Row>{
        {"USB2.1 Hub", 0x01100000, 2, true, USBDevice::Role::hub},
        {"USB 2.0 Hub", 0x01110000, 2, true, USBDevice::Role::hub},
        {"Launchkey 49 MK3", 0x01112000, 1, false, USBDevice::Role::midi},
        {"USB device 1a86:7523", 0x01113000, 1, false, USBDevice::Role::other},
        {"Scarlett 2i2 USB", 0x01140000, 2, false, USBDevice::Role::audio},
        {"USB3.1 Hub", 0x01D00000, 3, true, USBDevice::Role::hub},
    };
    // Must stop here on a mismatch, since the loop uses one index for both lists.
    ASSERT_EQ(rows.size(), expected.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].name, expected[i].name);
        EXPECT_EQ(rows[i].location, expected[i].location) << expected[i].name;
        EXPECT_EQ(rows[i].speed, expected[i].speed) << expected[i].name;
        EXPECT_EQ(rows[i].isHub, expected[i].isHub) << expected[i].name;
        EXPECT_EQ(rows[i].role, expected[i].role) << expected[i].name;
    }
    ASSERT_TRUE(map.device(0x01112000));
    EXPECT_EQ(map.device(0x01112000)->key(), "1235:0135:-");
    // Two hubs lie above this device, 0x01110000 and 0x01100000; the device itself is not counted.
    EXPECT_EQ(map.chain(*map.device(0x01112000)).size(), 2u);
}

}  // namespace
}  // namespace roomtrace
