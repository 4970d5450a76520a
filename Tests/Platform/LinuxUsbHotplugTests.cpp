/*
 * Feeds udev property maps to changeFromUevent and checks the arrival, departure or nothing that
 * comes back, then checks how the listening registry starts. The first three tests need no system:
 * each edits a copy of one complete arrival and passes it with a device listing. The last test
 * puts real registry objects on a hand-driven event loop, with temporary paths in place of the
 * system's.
 */
#include <gtest/gtest.h>

#include "Platform/ManualEventLoop.hpp"
#include "Platform/linux/live/LinuxUsbHotplug.hpp"
#include "Support/TestEnv.hpp"
#include "Support/UsbEntries.hpp"

using namespace roomtrace;
using linuxusb::changeFromUevent;
using linuxusb::UsbChange;
using roomtrace::test::usbEntry;
using Properties = std::map<std::string, std::string>;

namespace {

// The last component gives the expected location: 1-1.4 is bus 1, ports 1 then 4, so 0x01140000.
const std::string devpath = "/devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1.4";

// The number bases differ: PRODUCT is hexadecimal (610 is 0x610), while TYPE is decimal (239 is
// 0xef).
Properties arrival() {
    return {{"ACTION", "add"},
            {"DEVPATH", devpath},
            {"SUBSYSTEM", "usb"},
            {"DEVTYPE", "usb_device"},
            {"BUSNUM", "001"},
            {"DEVNUM", "007"},
            {"DEVNAME", "/dev/bus/usb/001/007"},
            {"PRODUCT", "1235/8211/610"},
            {"TYPE", "239/2/1"},
            {"ID_MODEL_ENC", "Scarlett\\x202i2\\x20USB"},
            {"ID_VENDOR_ENC", "Focusrite"},
            {"ID_SERIAL_SHORT", "Y8KXYZ"},
            {"ID_USB_INTERFACES", ":010100:010200:fe0101:"}};
}

// Works on its own copy, so calls nest and the base arrival stays whole. An empty value removes
// the property, so no case here can have one that is present but empty.
Properties with(Properties properties, const std::string& name, const std::string& value) {
    if (value.empty())
        properties.erase(name);
    else
        properties[name] = value;
    return properties;
}

}  // namespace

TEST(LinuxUsbHotplug, AnnouncementsBecomeArrivalsAndDepartures) {
    // The bus sits in the upper 32 bits and the device number in the lower ones; the shift needs a
    // 64-bit operand.
    const std::uint64_t id = 1ULL << 32 | 7;
    // The entry built from the properties alone. Each interface group is class, subclass and
    // protocol, and the protocol is dropped: fe0101 becomes {0xfe, 1}.
    const auto fromProperties = usbEntry({.id = id,
                                          .name = "Scarlett 2i2 USB",
                                          .vendorName = "Focusrite",
                                          .serial = "Y8KXYZ",
                                          .vendorId = 0x1235,
                                          .productId = 0x8211,
                                          .locationId = 0x01140000,
                                          .bcdDevice = 0x610,
                                          .deviceClass = 239,
                                          .interfaces = {{1, 1}, {1, 2}, {0xfe, 1}}});
    // Differs from the properties on purpose, so a match shows the listing's entry is taken whole.
    // The other entry shares device number 7 but is on bus 2, so matching by device number alone
    // would pick it.
    const auto listed = usbEntry({.id = id, .productName = "As the listing reads it", .speed = 2});
    const auto other = usbEntry({.id = 2ULL << 32 | 7});

    const auto bare = usbEntry({.id = id, .locationId = 0x01140000});
    // A departure carries the id alone, even when the properties and the listing describe the
    // device fully.
    const auto departed = usbEntry({.id = id});

    // The garbage-number case also drops DEVNAME, because the device node's path can supply both
    // numbers, as an earlier case shows.
    struct Case {
        const char* what;
        Properties properties;
        std::vector<UsbDeviceEntry> listing;
        std::optional<UsbChange> change;
    } cases[] = {
        {"arrival in the listing", arrival(), {other, listed}, UsbChange{true, listed}},
        {"arrival gone from the listing", arrival(), {other}, UsbChange{true, fromProperties}},
        {"bare arrival",
         {{"ACTION", "add"}, {"DEVPATH", devpath}, {"BUSNUM", "1"}, {"DEVNUM", "7"}},
         {},
         UsbChange{true, bare}},
        {"departure", with(arrival(), "ACTION", "remove"), {listed}, UsbChange{false, departed}},
        {"numbers from the device node",
         {{"ACTION", "remove"}, {"DEVPATH", devpath}, {"DEVNAME", "/dev/bus/usb/001/007"}},
         {},
         UsbChange{false, departed}},
        {"other action", with(arrival(), "ACTION", "bind"), {listed}, std::nullopt},
        {"no action", with(arrival(), "ACTION", ""), {listed}, std::nullopt},
        {"interface",
         with(with(arrival(), "DEVTYPE", "usb_interface"), "DEVPATH", devpath + "/1-1.4:1.0"),
         {},
         std::nullopt},
        {"root hub", with(arrival(), "DEVPATH", "/devices/pci0000:00/0000:00:14.0/usb1"), {}, std::nullopt},
        {"no numbers",
         with(with(with(arrival(), "BUSNUM", ""), "DEVNUM", ""), "DEVNAME", ""),
         {},
         std::nullopt},
        {"garbage numbers", with(with(arrival(), "BUSNUM", "x1"), "DEVNAME", ""), {}, std::nullopt},
        {"no path", with(arrival(), "DEVPATH", ""), {}, std::nullopt},
    };
    for (auto& c : cases) EXPECT_EQ(changeFromUevent(c.properties, c.listing), c.change) << c.what;
}

TEST(LinuxUsbHotplug, GarbledPropertiesLeaveFactsAbsent) {
    // Fields fail one by one: zz loses the vendor but 8211 still gives the product, and the
    // missing third part leaves no bcdDevice. Of the interface groups, one is too short and the
    // other is not hexadecimal.
    auto change = changeFromUevent(with(with(with(arrival(), "PRODUCT", "zz/8211"), "TYPE", "x/1/1"),
                                        "ID_USB_INTERFACES", ":0101:zz0100:"),
                                   {});
    ASSERT_TRUE(change);
    EXPECT_EQ(change->entry.vendorId, std::nullopt);
    EXPECT_EQ(change->entry.productId, 0x8211);
    EXPECT_EQ(change->entry.bcdDevice, std::nullopt);
    EXPECT_EQ(change->entry.deviceClass, std::nullopt);
    EXPECT_TRUE(change->entry.interfaces.empty());
}

// udev escapes the device's strings byte by byte: whatever bytes they hold, the entry's names come out in
// the system's clean form.
TEST(LinuxUsbHotplug, NamesArriveClean) {
    // U+FFFD, the replacement character, in UTF-8.
    const std::string bad = "\xEF\xBF\xBD";
    // An escape takes exactly two digits, so \x0a49 is a line feed and then the text 49. The bytes
    // c2 9b form one control character and give one mark, not two.
    auto change = changeFromUevent(with(with(with(arrival(), "ID_MODEL_ENC", "Keys\\x1b[2J\\xff\\x09\\x0a49"),
                                             "ID_VENDOR_ENC", "Acme\\xc2\\x9b\\x00"),
                                        "ID_SERIAL_SHORT", "A1\tB2"),
                                   {});
    ASSERT_TRUE(change);
    EXPECT_EQ(change->entry.productName, "Keys" + bad + "[2J" + bad + "  49");
    EXPECT_EQ(change->entry.registryName, change->entry.productName);
    EXPECT_EQ(change->entry.vendorName, "Acme" + bad + bad);
    // The serial arrives with a raw tab, not an escaped one, and is cleaned all the same.
    EXPECT_EQ(change->entry.serial, "A1 B2");
}

// udev cannot announce real devices here; the monitor is either made and quiet, or refused cleanly.
TEST(LinuxUsbHotplug, WatchWorksOrFailsCleanly) {
    TempDir dir;
    ManualEventLoop loop;
    int calls = 0;
    // Both handlers raise the same counter, so zero at the end rules out arrivals and departures
    // alike.
    UsbRegistry::Handlers handlers{[&](auto&) { ++calls; }, [&](auto&) { ++calls; }};

    LinuxUsbHotplugRegistry noUdev(loop, dir / "sys", dir / "no-udev-control");
    EXPECT_FALSE(noUdev.watch(handlers));

    // With the control file present, the outcome depends on the machine, so the first result is
    // not asserted; only a successful watch must refuse a second.
    test::writeFile(dir / "control", "");
    LinuxUsbHotplugRegistry registry(loop, dir / "sys", dir / "control");
    bool watching = registry.watch(handlers);
    if (watching) {
        EXPECT_FALSE(registry.watch(handlers)) << "a second watch";
    }
    loop.runReady();
    EXPECT_EQ(calls, 0);
    // The sys folder was never created, so the listing is empty whether or not the watch started.
    EXPECT_TRUE(registry.devices().empty());
}
