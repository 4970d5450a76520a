#include <gtest/gtest.h>

#include "Platform/linux/LinuxUsbRegistry.hpp"
#include "Support/TestEnv.hpp"

namespace roomtrace {
namespace {

using test::writeFile;

const UsbDeviceEntry* byLocation(const std::vector<UsbDeviceEntry>& devices, std::uint32_t location) {
    for (const auto& device : devices)
        if (device.locationId == location) return &device;
    return nullptr;
}

TEST(LinuxUsbRegistry, ReadsTheStudioTreeWithoutRootHubsOrInterfaces) {
    auto devices = LinuxUsbRegistry(std::string(ROOMTRACE_FIXTURES) + "/sysfs").devices();
    std::vector<std::uint32_t> locations;
    for (const auto& device : devices) locations.push_back(device.locationId.value_or(0));
    // Bus order, then the port path as numbers.
    EXPECT_EQ(locations, (std::vector<std::uint32_t>{0x01100000, 0x01110000, 0x01112000, 0x01113000,
                                                     0x01140000, 0x02100000}));

    const UsbDeviceEntry* keyboard = byLocation(devices, 0x01112000);
    ASSERT_NE(keyboard, nullptr);
    UsbDeviceEntry expected;
    expected.id = (1ull << 32) | 5;
    expected.registryName = "Launchkey 49 MK3";
    expected.productName = "Launchkey 49 MK3";
    expected.vendorName = "Focusrite A.E. Ltd";
    expected.vendorId = 0x1235;
    expected.productId = 0x0135;
    expected.locationId = 0x01112000;
    expected.bcdUsb = 0x0200;
    expected.bcdDevice = 0x0412;
    expected.speed = 1;
    expected.deviceClass = 0;
    expected.interfaces = {{1, 1}, {1, 3}, {3, 0}};
    EXPECT_EQ(*keyboard, expected);

    const UsbDeviceEntry* audio = byLocation(devices, 0x01140000);
    ASSERT_NE(audio, nullptr);
    EXPECT_EQ(audio->serial, "Y8ZK4QX1234567");
    EXPECT_EQ(audio->interfaces.size(), 4u);

    const UsbDeviceEntry* dockUsb3 = byLocation(devices, 0x02100000);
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
    UsbDeviceEntry expected;
    expected.id = 3ull << 32;  // bus from the folder name, no device number
    expected.locationId = 0x03250000;
    expected.interfaces = {{0x0e, std::nullopt}};
    EXPECT_EQ(devices[0], expected);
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
                     {1, "16", std::nullopt},        {1, "0", std::nullopt},
                     {1, "1..2", std::nullopt},      {1, "1.", std::nullopt},
                     {256, "1", std::nullopt},       {1, "", std::nullopt}};
    for (auto& c : locations) EXPECT_EQ(linuxusb::locationId(c.bus, c.path), c.location) << c.path;
}

}  // namespace
}  // namespace roomtrace
