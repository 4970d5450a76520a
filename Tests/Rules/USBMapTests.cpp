/*
 * Checks the model of USB devices and of the tree they form. A device is a record whose identity,
 * role, version texts and parent are worked out from its numbers and name, the parent from the
 * port path inside its location. A map sorts its devices by location when it is built, gives
 * unnamed hubs a name taken from a child, and then answers questions about parents, children and
 * ports. The outline tests run these steps together and compare the indented text.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "USBMap.hpp"

namespace usbMapTests {

using namespace roomtrace;
using Role = USBDevice::Role;

namespace {

// The hub flag is stored as given, so the guess in USBDevice::make plays no part in these devices.
// Vendor and product are the same by default, so tests tell devices apart by name and location.
USBDevice dev(std::string name, std::uint32_t location, int speed = 2, std::vector<int> interfaces = {},
              bool isHub = false) {
    USBDevice d;
    d.name = std::move(name);
    d.vendor = 0x1235;
    d.product = 0x8211;
    d.bcd = 0x0200;
    d.speed = speed;
    d.location = location;
    d.isHub = isHub;
    d.interfaces = std::move(interfaces);
    return d;
}

std::vector<std::string> names(const std::vector<USBDevice>& devices) {
    std::vector<std::string> out;
    for (const auto& d : devices) out.push_back(d.name);
    return out;
}

}  // namespace

TEST(USBSpeed, ShortAndLongTexts) {
    // Codes 0 to 5 have their own texts. The codes just outside that range, -1 and 6, give the
    // unknown text instead of failing.
    struct Case {
        int code;
        const char* shortText;
        const char* label;
    } cases[] = {{-1, "?", "unknown speed"},
                 {0, "1.5 Mbps", "1.5 Mbps (USB 1 low speed)"},
                 {1, "12 Mbps", "12 Mbps (USB 1 speed)"},
                 {2, "480 Mbps", "480 Mbps (USB 2 speed)"},
                 {3, "5 Gbps", "5 Gbps (USB 3)"},
                 {4, "10 Gbps", "10 Gbps (USB 3)"},
                 {5, "20 Gbps", "20 Gbps (USB 3)"},
                 {6, "?", "unknown speed"}};
    for (const auto& c : cases) {
        EXPECT_EQ(USBSpeed::shortText(c.code), c.shortText) << c.code;
        EXPECT_EQ(USBSpeed::label(c.code), c.label) << c.code;
    }
    EXPECT_EQ(dev("x", 0x01100000, 2).speedLabel(), "480 Mbps (USB 2 speed)");
}

TEST(USBDevice, Roles) {
    // The high byte of an interface is its USB class, the low byte its subclass. The order of the
    // checks matters: a MIDI interface beats audio, and audio beats the hub flag. The
    // vendor-specific 0xFF03 counts as MIDI for vendor 0x0582 but not for 0x0583. Codes 0x0202 and
    // 0x0A00 do not settle the role alone, so the name helps to decide, and a match inside a word
    // is enough: "Planet box" is a network device while "Modem" with the same interface is not.
    struct Case {
        const char* name;
        int vendor;
        bool isHub;
        std::vector<int> interfaces;
        Role role;
    } cases[] = {
        {"Keys", 0x1235, false, {0x0101, 0x0103}, Role::midi},
        {"Roland", 0x0582, false, {0xFF03}, Role::midi},
        {"Other", 0x0583, false, {0xFF03}, Role::other},
        {"Interface", 0x1235, false, {0x0101}, Role::audio},
        {"Audio hub", 0x1235, true, {0x0102}, Role::audio},
        {"Hub", 0x1235, true, {}, Role::hub},
        {"Thing", 0x1235, false, {}, Role::other},
        {"Disk", 0x1235, false, {0x0806}, Role::storage},
        {"USB Modem", 0x1235, false, {0x0202, 0x0A00}, Role::control},
        {"USB 10/100 LAN", 0x1235, false, {0x0202, 0x0A00}, Role::network},
        {"Realtek RTL8153", 0x1235, false, {0x0206}, Role::network},
        {"Planet box", 0x1235, false, {0x0A00}, Role::network},
        {"Modem", 0x1235, false, {0x0A00}, Role::other},
        {"Mouse", 0x1235, false, {0x0301}, Role::control},
        {"Gadget", 0x1235, false, {0xFF00}, Role::other},
    };
    for (const auto& c : cases) {
        USBDevice d = dev(c.name, 0x01100000, 2, c.interfaces, c.isHub);
        d.vendor = c.vendor;
        EXPECT_EQ(d.role(), c.role) << c.name;
    }
}

TEST(USBDevice, RoleTexts) {
    const char* texts[] = {"midi", "audio", "hub", "storage", "network", "control", "other"};
    for (const char* text : texts) {
        auto role = roleFromText(text);
        ASSERT_TRUE(role) << text;
        EXPECT_EQ(roleText(*role), text);
    }
    // Matching is exact, so a capital letter or an empty text gives no role and the caller has to
    // handle that.
    EXPECT_EQ(roleFromText("Midi"), std::nullopt);
    EXPECT_EQ(roleFromText(""), std::nullopt);
}

TEST(USBDevice, HubGuessWhenNotGiven) {
    // An explicit flag wins over the guess, even against both a hub name and a hub interface.
    // Without a flag, the word in the name, also in capitals, or interface 0x0900 is enough;
    // 0x0901 is not.
    auto make = [](const char* name, std::vector<int> interfaces, std::optional<bool> isHub) {
        return USBDevice::make(name, 1, 2, std::nullopt, 0x0200, 2, 0x01100000, isHub, "", interfaces, 0)
            .isHub;
    };
    EXPECT_TRUE(make("USB2.0 HUB", {}, std::nullopt));
    EXPECT_TRUE(make("Box", {0x0900}, std::nullopt));
    EXPECT_FALSE(make("Box", {0x0901}, std::nullopt));
    EXPECT_FALSE(make("USB Hub", {0x0900}, false));
    EXPECT_TRUE(make("Box", {}, true));
}

TEST(USBDevice, IdentityAndVersionTexts) {
    // An empty serial gives the same key as a missing one, so the two count as one identity.
    // Numbers are padded to four hex digits but not cut, as 0x12345 shows. The version drops the
    // last digit of bcd, so 0x0210 reads 2.1, while the release keeps two digits after the dot:
    // 0x0123 reads 1.23. Digits stay hex, so 0x1a05 reads 1a.05.
    struct Case {
        int vendor, product;
        std::optional<std::string> serial;
        int bcd, release;
        std::uint32_t location;
        const char *key, *version, *releaseLabel, *locationHex;
    } cases[] = {
        {0x1235, 0x8211, std::nullopt, 0x0210, 0x0123, 0x14100000, "1235:8211:-", "2.1", "1.23", "14100000"},
        {0x1235, 0x8211, "", 0x0320, 0x0200, 0x00100000, "1235:8211:-", "3.2", "2.00", "00100000"},
        {0x0a, 0x12345, "AB12", 0x0310, 0, 0xff123456, "000a:12345:AB12", "3.1", "0.00", "ff123456"},
        {0, 0, std::nullopt, 0, 0x1a05, 0, "0000:0000:-", "0.0", "1a.05", "00000000"},
    };
    for (const auto& c : cases) {
        USBDevice d = dev("x", c.location);
        d.vendor = c.vendor, d.product = c.product, d.serial = c.serial, d.bcd = c.bcd, d.release = c.release;
        EXPECT_EQ(d.key(), c.key);
        EXPECT_EQ(d.version(), c.version);
        EXPECT_EQ(d.releaseLabel(), c.releaseLabel);
        EXPECT_EQ(d.locationHex(), c.locationHex);
    }
    EXPECT_EQ(dev("x", 0x14100000).controller(), 0x14u);
    EXPECT_TRUE(dev("x", 1, 2, {0x0102}).hasAudio());
    // hasAudio asks for the streaming interface 0x0102. The control interface 0x0101 alone gives
    // the audio role but not this.
    EXPECT_FALSE(dev("x", 1, 2, {0x0101}).hasAudio());
}

TEST(USBDevice, ParentLocation) {
    // The parent is the location with its last port cleared: 0x14123456 gives 0x14123450, and
    // 0x14120000 gives 0x14100000. A device on a root port, such as 0x14100000, has no parent,
    // because just the controller byte would remain.
    struct Case {
        std::uint32_t location;
        std::optional<std::uint32_t> parent;
    } cases[] = {{0x14000000, std::nullopt}, {0x14100000, std::nullopt}, {0x14120000, 0x14100000},
                 {0x14102000, 0x14100000},   {0x14123000, 0x14120000},   {0x14123456, 0x14123450},
                 {0x00000001, 0x00000000}};
    for (const auto& c : cases)
        EXPECT_EQ(dev("x", c.location).parentLocation(), c.parent) << std::hex << c.location;
}

TEST(USBDevice, JsonRoundTripWithoutSerial) {
    USBDevice d = dev("Keys", 0x14110000, 1, {0x0101, 0x0103});
    d.maker = "Novation";
    nlohmann::json json = d;
    // A missing serial is left out of the JSON, and reading has to turn the absent key back into
    // no value for the round trip to hold.
    EXPECT_FALSE(json.contains("serial"));
    EXPECT_EQ(json.get<USBDevice>(), d);
    d.serial = "S1";
    EXPECT_EQ(nlohmann::json(d).get<USBDevice>(), d);
}

TEST(USBMap, SortsStablyByUnsignedLocation) {
    // As a signed number 0xF0100000 would be negative and sort first.
    USBMap map({dev("high", 0xF0100000), dev("b", 0x01100000), dev("a", 0x01100000), dev("low", 0x00100000)});
    EXPECT_EQ(names(map.devices), (std::vector<std::string>{"low", "b", "a", "high"}));
    // Two devices share this location. The stable sort keeps b ahead of a, and the lookup returns
    // the first.
    EXPECT_EQ(map.device(0x01100000)->name, "b");
    EXPECT_EQ(map.device(0x01200000), std::nullopt);
}

TEST(USBMap, NamesGenericHubsAfterAChild) {
    USBDevice keys = dev("Keys", 0x14110000, 1, {0x0103});
    USBDevice disk = dev("Disk", 0x14120000, 3, {0x0806});
    USBDevice disk2 = dev("Disk 2", 0x14130000, 2, {0x0806});
    USBDevice disk3 = dev("Disk 3", 0x14140000, 3, {0x0806});
    USBDevice nameless = dev("", 0x14110000, 2);
    USBDevice generic = dev("IOUSBHostDevice", 0x14110000, 2);
    USBDevice fallback = dev("USB device 1235:8211", 0x14110000, 2);
    // A MIDI child gives the name even when Disk is faster. Otherwise the fastest child does, and
    // Disk wins over Disk 3 at equal speed because its location is lower. Children with a generic
    // name are passed over, and if no other is left the hub keeps the name it had. An empty child
    // name is not generic, which yields "hub inside " with nothing after it.
    struct Case {
        const char* what;
        std::string hubName;
        std::vector<USBDevice> children;
        std::string expectName;
        bool expectHub;
    } cases[] = {
        {"midi child wins over faster", "", {disk, keys}, "hub inside Keys", true},
        {"fastest, earliest of equals", "IOUSBHostDevice", {disk2, disk, disk3}, "hub inside Disk", true},
        {"only a generic child", "", {generic}, "", false},
        {"a nameless child counts", "IOUSBHostDevice", {nameless}, "hub inside ", true},
        {"no children", "IOUSBHostDevice", {}, "IOUSBHostDevice", false},
        {"only a fallback-named child", "", {fallback}, "", false},
        {"a fallback-named hub is named after its child",
         "USB device 05e3:0610",
         {fallback, keys},
         "hub inside Keys",
         true},
        {"a named device keeps its name", "Box", {keys}, "Box", false},
    };
    for (const auto& c : cases) {
        std::vector<USBDevice> all = c.children;
        // The hub goes in last, but its location is the lowest, so it is at the front after the
        // sort. It is passed without the hub flag: taking a name from a child is what sets it.
        all.push_back(dev(c.hubName, 0x14100000, 3));
        USBMap map(all);
        EXPECT_EQ(map.devices.front().name, c.expectName) << c.what;
        EXPECT_EQ(map.devices.front().isHub, c.expectHub) << c.what;
    }
}

TEST(USBDevice, FallbackAndGenericNames) {
    EXPECT_EQ(USBDevice::fallbackName(0x1234, 0xabcd), "USB device 1234:abcd");
    EXPECT_EQ(USBDevice::fallbackName(0, 7), "USB device 0000:0007");
    // Generic means the host's placeholder or the exact form that fallbackName builds, with two
    // groups of four lower-case hex digits. An empty name is not generic here, although a map
    // still names an empty hub after its child.
    struct Case {
        const char* name;
        bool generic;
    } cases[] = {{"IOUSBHostDevice", true},
                 {"USB device 1234:abcd", true},
                 {"USB device 1234:ABCD", false},
                 {"USB device 1234:abc", false},
                 {"USB device 1234:abcde", false},
                 {"My USB device", false},
                 {"", false},
                 {"Launchkey", false}};
    for (const auto& c : cases) EXPECT_EQ(USBDevice::isGenericName(c.name), c.generic) << c.name;
}

// In 0x01301420 the digits after the controller byte are 3, then 014, then 2: port 3, port 0x14,
// which is 20, and port 2. A wide port has to be cleared as a whole, so the parent of 0x01301400
// is 0x01300000. Clearing one digit would give 0x01301000, where no hub sits, and the device would
// drop out of the tree.
TEST(USBDevice, WidePortLocations) {
    // A port of 16 or more: a 0 group, then the port in two groups.
    struct Case {
        std::uint32_t location;
        std::optional<std::uint32_t> parent;
    } cases[] = {
        {0x01011000, std::nullopt},                            // root port 17
        {0x01010000, std::nullopt},                            // root port 16
        {0x010ff000, std::nullopt},                            // root port 255
        {0x01011300, 0x01011000},                              // port 3 behind root port 17
        {0x01011340, 0x01011300},   {0x01301400, 0x01300000},  // port 20 behind root port 3
        {0x01301420, 0x01301400},   {0x01012014, 0x01012000},  // port 20 of a hub on root port 18
        {0x00000001, 0x00000000},                              // not a port path: the plain rule
    };
    for (const auto& c : cases)
        EXPECT_EQ(dev("x", c.location).parentLocation(), c.parent) << std::hex << c.location;

    // Every device behind a wide root port shows in the tree.
    USBMap map({dev("Port 2 device", 0x01200000), dev("Hub on 18", 0x01012000, 2, {}, true),
                dev("Keys", 0x01012200, 1, {0x0103}), dev("Port 20 of the hub", 0x01012014)});
    // Lines follow the raw location, not the port number: root port 18 at 0x01012000 comes before
    // port 2 at 0x01200000, and port 20 of the hub before its port 2.
    EXPECT_EQ(map.outline(),
              "Mac USB port 1 (controller 1)\n"
              "  Hub on 18: USB 2.0 device, running at 480 Mbps\n"
              "    Port 20 of the hub: USB 2.0 device, running at 480 Mbps\n"
              "    Keys: USB 2.0 device, running at 12 Mbps\n"
              "  Port 2 device: USB 2.0 device, running at 480 Mbps");
}

TEST(USBMap, ChildrenAreJudgedByTheirReadNames) {
    // A nameless hub below a nameless hub: the upper one is named after the lower one's read (empty) name.
    USBMap map({dev("", 0x14100000), dev("", 0x14110000), dev("Keys", 0x14111000, 1, {0x0103})});
    // Names are judged as they were before any renaming. Working upwards on already changed names
    // would give "hub inside hub inside Keys" for the upper hub.
    EXPECT_EQ(names(map.devices), (std::vector<std::string>{"hub inside ", "hub inside Keys", "Keys"}));
}

TEST(USBMap, NavigationChainAndChildren) {
    USBMap map({dev("Root hub", 0x14100000), dev("Tier 2", 0x14120000), dev("Side", 0x14130000),
                dev("Tier 3", 0x14123000), dev("Tier 4", 0x14123400), dev("Tier 5", 0x14123450),
                dev("Tier 6", 0x14123456), dev("Orphan", 0x14500010), dev("Other bus", 0x02100000)});
    auto deepest = *map.device(0x14123456);
    // The chain runs from the nearest parent up to the root hub and leaves out the device itself.
    // It clears one port per step, from 0x14123456 to 0x14123450, 0x14123400 and on to 0x14100000.
    EXPECT_EQ(names(map.chain(deepest)),
              (std::vector<std::string>{"Tier 5", "Tier 4", "Tier 3", "Tier 2", "Root hub"}));
    EXPECT_TRUE(map.chain(*map.device(0x14100000)).empty());
    EXPECT_TRUE(map.chain(*map.device(0x14500010)).empty());  // its parent is not in the map
    EXPECT_EQ(map.parent(*map.device(0x14123000))->name, "Tier 2");
    EXPECT_EQ(map.parent(*map.device(0x14100000)), std::nullopt);
    // Direct children alone: Tier 3 sits below Tier 2 and is not listed.
    EXPECT_EQ(names(map.children(*map.device(0x14100000))), (std::vector<std::string>{"Tier 2", "Side"}));
}

TEST(USBMap, PortNames) {
    USBMap map({dev("Keys", 0x02100000), dev("Studio Dock", 0x02200000),
                dev("thunderBOLT bridge", 0x02300000), dev("Keys", 0x14100000),
                dev("Docking hub", 0x14200000)});
    // Keys has the lower location but is passed over, as its name does not suggest a dock. Studio
    // Dock at 0x02200000 then comes ahead of the bridge at 0x02300000. A controller with no such
    // device falls back to its number in decimal.
    EXPECT_EQ(map.portName(2), "Studio Dock");
    EXPECT_EQ(map.portName(20), "Docking hub");
    EXPECT_EQ(map.portName(7), "Mac USB port 7");
    EXPECT_EQ(USBMap().portName(20), "Mac USB port 20");
}

TEST(USBMap, Outline) {
    USBDevice disk = dev("Disk", 0x01120000, 3, {0x0806});
    disk.bcd = 0x0310;
    USBMap map({dev("Keys", 0x14100000, 1, {0x0103}), dev("Hub", 0x01100000, -1, {}, true), disk,
                dev("Mouse", 0x01200000, 0, {0x0301})});
    // Ports come in controller order although Keys was passed first, and a level of depth adds two
    // spaces. The version is taken from bcd, not from the speed, so 0x0310 reads USB 3.1 beside 5
    // Gbps. The last line has no line break after it.
    EXPECT_EQ(map.outline(),
              "Mac USB port 1 (controller 1)\n"
              "  Hub: USB 2.0 device, running at ?\n"
              "    Disk: USB 3.1 device, running at 5 Gbps\n"
              "  Mouse: USB 2.0 device, running at 1.5 Mbps\n"
              "Mac USB port 20 (controller 20)\n"
              "  Keys: USB 2.0 device, running at 12 Mbps");
    EXPECT_EQ(USBMap().outline(), "");
}

}  // namespace usbMapTests
