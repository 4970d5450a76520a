/*
 * Checks how attached USB devices become table lines and how a bus gets its label from a hub or
 * dock plugged into it. Batches go through added and removed, which return a line per known device
 * in location order: name, location, bus label, vendor:product and id. The namer carries state
 * between calls, the present devices by id and the last dock seen on a bus, so the order of calls
 * inside a test decides the labels it expects.
 */
#include <gtest/gtest.h>

#include "Support/UsbEntries.hpp"
#include "USBBusNamer.hpp"

namespace usbBusNamerTests {

using namespace roomtrace;
using roomtrace::test::usbEntry;
using Device = USBBusNamer::Device;
using Lines = std::vector<std::vector<std::string>>;

namespace {

Device dev(std::uint64_t id, std::string name, std::uint32_t location, int vid = 0x1235, int pid = 0x8215) {
    return {id, std::move(name), location, vid, pid};
}

// Keeps the name and the bus label. at() throws on a line that is too short, so a lost column
// fails the test instead of reading past the end.
std::vector<std::string> labels(const Lines& lines) {
    std::vector<std::string> out;
    for (const auto& line : lines) out.push_back(line.at(0) + " | " + line.at(2));
    return out;
}

}  // namespace

TEST(USBBusNamer, PresenceFieldsFormat) {
    USBBusNamer namer;
    auto lines = namer.added(
        {dev(0x100000abc, "Scarlett 18i20 USB", 0x14200000, 0x1235, 0x8215), dev(0, "", 0, 0x5, 0xa)});
    // The nameless device was passed second but comes first, because location 0 sorts below
    // 0x14200000. Location is padded to eight hex digits, vendor and product to four, and the id
    // not at all.
    EXPECT_EQ(lines, (Lines{{"", "0x00000000", "bus00", "0005:000a", "0x0"},
                            {"Scarlett 18i20 USB", "0x14200000", "bus14", "1235:8215", "0x100000abc"}}));
}

TEST(USBBusNamer, DescribeFallsBackFromProductToRegistryNameToNothing) {
    struct Case {
        std::optional<std::string> product, registry;
        const char* name;
    } cases[] = {{"Keys", "Keys Registry", "Keys"},
                 {std::nullopt, "Keys Registry", "Keys Registry"},
                 {std::nullopt, std::nullopt, ""}};
    for (const auto& c : cases) {
        auto entry = usbEntry({.id = 7, .registryName = c.registry, .productName = c.product});
        EXPECT_EQ(USBBusNamer::describe(entry).name, c.name);
    }
    // A device that reports nothing at all is kept with zeros, never dropped.
    EXPECT_EQ(USBBusNamer::describe(usbEntry({.id = 0x200000003})), (Device{0x200000003, "", 0, 0, 0}));
    auto full = usbEntry(
        {.id = 9, .productName = "Hub", .vendorId = 0x05e3, .productId = 0x0626, .locationId = 0x14100000});
    EXPECT_EQ(USBBusNamer::describe(full), (Device{9, "Hub", 0x14100000, 0x05e3, 0x0626}));
}

TEST(USBBusNamer, BusLabels) {
    // The bus is the top byte of the location, so 0x20110000 is on bus20. The asked device need
    // not be attached, since the label depends on what else is on its bus. Of two docks there, the
    // one at 0x20100000 wins over 0x20200000 although it was passed second.
    struct Case {
        const char* what;
        std::vector<Device> attached;
        Device asked;
        const char* label;
    } cases[] = {
        {"no dock on the bus", {dev(1, "Keys", 0x14100000)}, dev(1, "Keys", 0x14100000), "bus14"},
        {"generic hub never names",
         {dev(1, "USB2.0 Hub", 0x14100000), dev(2, "Keys", 0x14110000)},
         dev(2, "Keys", 0x14110000),
         "bus14"},
        {"every generic name",
         {dev(1, "USB2.0 Hub", 0x1), dev(2, "USB 2.0 Hub", 0x2), dev(3, "USB3.0 Hub", 0x3),
          dev(4, "USB3.1 Hub", 0x4), dev(5, "USB 3.2 Hub", 0x5)},
         dev(9, "Keys", 0x6),
         "bus00"},
        {"a named hub names",
         {dev(1, "CalDigit Hub", 0x14100000)},
         dev(2, "Keys", 0x14110000),
         "bus14 CalDigit Hub"},
        {"a dock names", {dev(1, "TS4 Dock", 0x20100000)}, dev(2, "Keys", 0x20110000), "bus20 TS4 Dock"},
        {"case matters", {dev(1, "ts4 dock", 0x20100000)}, dev(2, "Keys", 0x20110000), "bus20"},
        {"the lower location wins",
         {dev(1, "B Dock", 0x20200000), dev(2, "A Dock", 0x20100000)},
         dev(3, "Keys", 0x20110000),
         "bus20 A Dock"},
        {"other buses do not count", {dev(1, "TS4 Dock", 0x20100000)}, dev(2, "Keys", 0x14110000), "bus14"},
        {"no location is bus 0", {dev(1, "Zero Hub", 0x00100000)}, dev(2, "Keys", 0), "bus00 Zero Hub"},
    };
    for (const auto& c : cases) {
        // A fresh namer per case, since a dock remembered from one case could show up in a later
        // label for the same bus.
        USBBusNamer namer;
        namer.added(c.attached);
        EXPECT_EQ(namer.busLabel(c.asked), c.label) << c.what;
    }
}

TEST(USBBusNamer, AddedSortsByLocationAndSeesHubsOfTheSameBatch) {
    USBBusNamer namer;
    auto lines = namer.added({dev(3, "Keys", 0x14110000), dev(2, "Studio Dock", 0x14100000),
                              dev(4, "Pads", 0x14110000), dev(5, "Mouse", 0x01000000)});
    // Keys was passed before the dock yet carries its name, so the whole batch has to be stored
    // before a label is built. Keys and Pads share a location and keep the order they were passed
    // in.
    EXPECT_EQ(labels(lines),
              (std::vector<std::string>{"Mouse | bus01", "Studio Dock | bus14 Studio Dock",
                                        "Keys | bus14 Studio Dock", "Pads | bus14 Studio Dock"}));
    EXPECT_EQ(namer.devices().size(), 4u);
}

TEST(USBBusNamer, LaterRecordOfAnIdReplacesTheEarlier) {
    USBBusNamer namer;
    namer.added({dev(3, "Old", 0x14110000)});
    namer.added({dev(3, "New", 0x14120000)});
    EXPECT_EQ(namer.devices().at(3).name, "New");
    // The removal line is built from the stored record, so it shows the second location.
    EXPECT_EQ(namer.removed({3}).at(0).at(1), "0x14120000");
}

TEST(USBBusNamer, LeavingDockNamesItsBusThenIsRememberedWithAQuestionMark) {
    USBBusNamer namer;
    namer.added({dev(2, "Studio Dock", 0x14100000), dev(3, "Keys", 0x14110000)});
    // Unknown ids give nothing; the leaving dock still names the bus in its own line and its devices'.
    auto gone = namer.removed({3, 99, 2});
    EXPECT_EQ(labels(gone),
              (std::vector<std::string>{"Studio Dock | bus14 Studio Dock", "Keys | bus14 Studio Dock"}));
    EXPECT_TRUE(namer.devices().empty());
    EXPECT_TRUE(namer.removed({2}).empty());
    auto back = namer.added({dev(4, "Keys", 0x14110000)});
    // No dock is attached to bus 14 now, so the name comes from memory and the question mark says
    // so.
    EXPECT_EQ(back.at(0).at(2), "bus14 Studio Dock?");
    // A dock seen on the bus again names it without the question mark.
    namer.added({dev(5, "Other Hub", 0x14200000)});
    EXPECT_EQ(namer.busLabel(dev(4, "Keys", 0x14110000)), "bus14 Other Hub");
    // The memory is keyed by bus number and holds one name, so the newer hub has replaced the dock
    // that left.
    EXPECT_EQ(namer.dockForBus().at(0x14), "Other Hub");
}

TEST(USBBusNamer, PresentDeviceLeavesNormally) {
    USBBusNamer namer;
    // The id needs 33 bits; cut to 32 it would print as 0x5.
    namer.added({dev(0x100000005, "Launchkey", 0x14112000, 0x1235, 0x0135)});
    EXPECT_EQ(namer.removed({0x100000005}),
              (Lines{{"Launchkey", "0x14112000", "bus14", "1235:0135", "0x100000005"}}));
}

}  // namespace usbBusNamerTests
