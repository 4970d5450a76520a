/*
 * Checks how a tree of USB devices is flattened into rows for display. A build walks the map down
 * from its root ports, emits a port row at depth 0 and the devices below it one level deeper per
 * hub, and fills in rated speed, slowness and notes from the remembered speeds, maker specs and
 * findings passed beside the map. A device whose parent is absent is not reached by that walk. The
 * later tests turn rows and findings into text and check how text is padded and cut by UTF-16
 * units.
 */
#include <gtest/gtest.h>

#include "USBMapRow.hpp"

namespace usbMapRowTests {

// Entries are written with designated initializers that leave the optional fields at their defaults.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using namespace roomtrace;
using Role = USBDevice::Role;

namespace {

// A fixed clock handed to the builds, so results do not depend on when the tests run.
constexpr double now = 1'800'000'000;

// The product number goes into the row id, so tests with several devices give each its own.
// Release 0x0105 reads as 1.05 and bcd 0x0200 as USB 2.0; tests change bcd afterwards where the
// USB version matters.
USBDevice dev(std::string name, std::uint32_t location, int speed, std::vector<int> interfaces = {},
              int product = 1, bool isHub = false) {
    USBDevice d;
    d.name = std::move(name);
    d.vendor = 0x1235;
    d.product = product;
    d.bcd = 0x0200;
    d.speed = speed;
    d.location = location;
    d.isHub = isHub;
    d.interfaces = std::move(interfaces);
    d.release = 0x0105;
    return d;
}

struct Layout {
    std::string id;
    int depth;
};

std::vector<std::pair<std::string, int>> layout(const std::vector<USBMapRow>& rows) {
    std::vector<std::pair<std::string, int>> out;
    for (const auto& row : rows) out.emplace_back(row.id, row.depth);
    return out;
}

// Controller 1: a hub with a keyboard and a disk; controller 20: a mouse and a device whose parent is
// missing.
USBMap studio() {
    // Synth at 0x14230000 would hang below 0x14200000, where nothing is listed, so it shows in
    // neither view although it is a MIDI device.
    return USBMap({dev("Hub", 0x01100000, 2, {}, 2, true), dev("Keys", 0x01110000, 1, {0x0103}, 3),
                   dev("Disk", 0x01120000, 2, {0x0806}, 4), dev("Mouse", 0x14100000, 1, {0x0301}, 5),
                   dev("Synth", 0x14230000, 1, {0x0103}, 6)});
}

}  // namespace

TEST(USBMapRow, VariantsAndOrder) {
    using Rows = std::vector<std::pair<std::string, int>>;
    auto build = [](const USBMap& map, bool midiOnly) {
        return layout(USBMapRow::build(map, {}, {}, {}, now, midiOnly));
    };
    // The MIDI view keeps the hub because Keys hangs below it, and drops Disk and the whole of
    // port 20. An id is the device key, with a dash for the missing serial, then @ and the
    // location.
    EXPECT_EQ(build(studio(), true),
              (Rows{{"port1", 0}, {"1235:0002:-@01100000", 1}, {"1235:0003:-@01110000", 2}}));
    EXPECT_EQ(build(studio(), false), (Rows{{"port1", 0},
                                            {"1235:0002:-@01100000", 1},
                                            {"1235:0003:-@01110000", 2},
                                            {"1235:0004:-@01120000", 2},
                                            {"port20", 0},
                                            {"1235:0005:-@14100000", 1}}));
    EXPECT_TRUE(build(USBMap(), false).empty());
    EXPECT_TRUE(build(USBMap({dev("Mouse", 0x14100000, 1, {0x0301})}), true).empty());
}

TEST(USBMapRow, PortRow) {
    auto rows = USBMapRow::build(USBMap({dev("Studio Dock", 0x14100000, 2)}), {}, {}, {}, now, false);
    USBMapRow port;
    port.id = "port20";
    port.title = "Studio Dock";
    port.why = "Mac port, USB controller 20";
    // The whole row is compared, so fields left unset above must keep their defaults in the built
    // row. The port number is decimal: 0x14 is 20.
    EXPECT_EQ(rows.at(0), port);
    EXPECT_EQ(port.listingText(), "\nStudio Dock");
}

TEST(USBMapRow, SlowedAndWhy) {
    // Speed code 0 is 1.5 Mbps while a USB 1.1 device can do 12, so this one is slow without a
    // finding.
    USBDevice old = dev("Old", 0x01100000, 0, {0x0301}, 7);
    old.bcd = 0x0110;
    USBDevice disk = dev("Disk", 0x01200000, 2, {0x0806}, 8);
    disk.bcd = 0x0300;
    USBMap map({dev("Plain", 0x01300000, 2, {0x0301}, 9), old, disk});
    // Both findings carry the key of the disk; its row shows the explanation of the first.
    std::vector<USBFinding> findings = {
        {USBFinding::Kind::heldBack, disk.key(), "Disk", "held", "first why"},
        {USBFinding::Kind::slowerThanBefore, disk.key(), "Disk", "slower", "second why"},
    };
    struct Case {
        std::uint32_t location;
        bool slowed;
        const char* why;
    } cases[] = {
        {0x01100000, true, "A USB 1.1 device: 12 Mbps is its top speed"},
        {0x01200000, true, "first why"},
        {0x01300000, false, "A USB 2.0 device: 12 or 480 Mbps, the maker's spec would say which"},
    };
    auto rows = USBMapRow::build(map, {}, {}, findings, now, false);
    for (const auto& c : cases) {
        // A row id ends with the location in hex, which is unique in this map, so the row is found
        // wherever the walk placed it.
        auto row = std::find_if(rows.begin(), rows.end(), [&](const USBMapRow& r) {
            return r.id.ends_with(map.device(c.location)->locationHex());
        });
        ASSERT_NE(row, rows.end());
        EXPECT_EQ(row->slowed, c.slowed) << c.why;
        EXPECT_EQ(row->why, c.why);
    }
    // A finding's explanation marks a device whose rated speed is unknown.
    findings[0].key = map.devices[2].key();
    // The map sorts by location, so devices[2] is Plain at 0x01300000 although it was passed
    // first, and its row comes last.
    EXPECT_TRUE(USBMapRow::build(map, {}, {}, findings, now, false).back().slowed);
}

TEST(USBMapRow, AFindingMarksADeviceThatMeetsItsRatedSpeed) {
    // A USB 3 device its maker rates at 480 Mbps, running at 480: rated speed met, yet held back.
    USBDevice disk = dev("Disk", 0x01100000, 2, {0x0806}, 8);
    disk.bcd = 0x0320;
    USBMap map({disk});
    USBSpecs specs(
        {USBSpecs::Entry{.vendor = 0x1235, .product = 8, .name = "Disk", .source = "Manual", .speed = 2}});
    // The disk reports USB 3.2 and runs at 480 Mbps, which is enough for a finding even though the
    // specs rate it no higher.
    auto findings = USBSpeedCheck::findings(map, {}, now, specs);
    ASSERT_EQ(findings.size(), 1u);
    ASSERT_EQ(findings[0].kind, USBFinding::Kind::heldBack);
    auto rows = USBMapRow::build(map, {}, specs, findings, now, false);
    ASSERT_EQ(rows.size(), 2u);
    // The finding leaves the rating alone: the row still shows the maker's speed, while the slow
    // mark and the reason come from the finding.
    EXPECT_EQ(rows[1].rated->speed, 2);
    EXPECT_TRUE(rows[1].slowed);
    EXPECT_EQ(rows[1].why, findings[0].why);
    EXPECT_NE(rows[1].listingText().find("SLOW "), std::string::npos);
    // Without the finding the same row is not slow.
    EXPECT_FALSE(USBMapRow::build(map, {}, specs, {}, now, false)[1].slowed);
}

TEST(USBMapRow, ReleaseAndMakerNotes) {
    using Entry = USBSpecs::Entry;
    // The device reports 1.05, so a latest release of 1.10 is announced and 1.05 is not. A hub row
    // hides its own release but is still compared with the newest. The firmware text does not
    // depend on that comparison, and its note grows by the date and source when they are given.
    struct Case {
        const char* what;
        std::optional<Entry> entry;
        bool isHub;
        std::optional<std::string> release, outdated, latestFirmware, firmwareNote;
    } cases[] = {
        {"no entry", std::nullopt, false, "1.05", std::nullopt, std::nullopt, std::nullopt},
        {"newer release with source",
         Entry{.vendor = 0x1235, .product = 1, .latestRelease = "1.10", .latestSource = "maker.example"},
         false, "1.05", "1.10 is out (maker.example)", std::nullopt, std::nullopt},
        {"same release", Entry{.vendor = 0x1235, .product = 1, .latestRelease = "1.05"}, false, "1.05",
         std::nullopt, std::nullopt, std::nullopt},
        {"hub: no release but outdated", Entry{.vendor = 0x1235, .product = 1, .latestRelease = "2"}, true,
         std::nullopt, "2 is out", std::nullopt, std::nullopt},
        {"firmware with date and source",
         Entry{.vendor = 0x1235,
               .product = 1,
               .latestFirmware = "3.1",
               .firmwareDate = "2025-03-01",
               .latestSource = "maker.example"},
         false, "1.05", std::nullopt, "3.1", "Newest firmware from the maker, 2025-03-01: maker.example"},
        {"firmware alone", Entry{.vendor = 0x1235, .product = 1, .latestFirmware = "3.1"}, false, "1.05",
         std::nullopt, "3.1", "Newest firmware from the maker"},
    };
    for (const auto& c : cases) {
        USBSpecs specs;
        if (c.entry) specs.entries.push_back(*c.entry);
        auto rows =
            USBMapRow::build(USBMap({dev("Box", 0x01100000, 2, {}, 1, c.isHub)}), {}, specs, {}, now, false);
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[1].release, c.release) << c.what;
        EXPECT_EQ(rows[1].outdated, c.outdated) << c.what;
        EXPECT_EQ(rows[1].latestFirmware, c.latestFirmware) << c.what;
        EXPECT_EQ(rows[1].firmwareNote, c.firmwareNote) << c.what;
    }
}

TEST(USBMapRow, DeviceRowFields) {
    USBDevice keys = dev("Keys", 0x01110000, 1, {0x0103}, 3);
    keys.maker = "Novation";
    USBMemory memory;
    // Remembered speeds are looked up by device key, which holds no location. This one is 480
    // Mbps, seen 60 before now.
    memory.best[keys.key()] = {2, "Keys", now - 60};
    auto rows = USBMapRow::build(USBMap({keys}), memory, {}, {}, now, true);
    EXPECT_TRUE(rows.empty());  // its parent hub is not in the map, so no walk reaches it
    rows =
        USBMapRow::build(USBMap({dev("Hub", 0x01100000, 2, {}, 2, true), keys}), memory, {}, {}, now, true);
    USBMapRow expect;
    expect.id = "1235:0003:-@01110000";
    expect.depth = 2;
    expect.title = "Keys";
    expect.maker = "Novation";
    expect.role = Role::midi;
    // No maker spec is passed, so the rating falls back to the fastest remembered speed. 480 Mbps
    // against the actual 12 makes the row slow, and with no finding the note on the rating serves
    // as the reason.
    expect.rated = RatedSpeed{2, RatedSpeed::Source::fastestSeen,
                              "A USB 2.0 device; the fastest it has run here is 480 Mbps"};
    expect.actual = 1;
    expect.slowed = true;
    expect.why = expect.rated->note;
    expect.release = "1.05";
    EXPECT_EQ(rows.at(2), expect);
}

TEST(USBMapRow, ListingText) {
    USBMapRow row;
    row.depth = 1;
    row.title = "Keys";
    row.role = Role::midi;
    row.rated = RatedSpeed{2, RatedSpeed::Source::makerSpec, "note"};
    row.actual = 1;
    row.slowed = true;
    row.release = "1.05";
    row.latestFirmware = "3.1";
    row.outdated = "1.10 is out";
    // The name column is 44 wide including the indent: 2 spaces, 11 for the title and role, 31 of
    // padding. The rating takes 22 and the actual speed 14.
    EXPECT_EQ(row.listingText(),
              "  Keys [midi]" + std::string(31, ' ') + "rated 480 Mbps" + std::string(8, ' ') +
                  "now 12 Mbps   SLOW (Maker spec)  release 1.05  latest 3.1  UPDATE: 1.10 is out");

    USBMapRow plain;
    plain.depth = 2;
    plain.title = "Box";
    plain.rated = RatedSpeed{};
    plain.actual = -1;
    // Depth 2 indents by 4, and the name column still ends at 44. A speed of -1 is still a device
    // row, shown with a question mark.
    EXPECT_EQ(plain.listingText(), "    Box " + std::string(36, ' ') + "rated 12 or 480 Mbps  now ?" +
                                       std::string(9, ' ') + "(Not known)");

    row.title = std::string(50, 'x');
    // The title of 50 is cut to the 42 left after the indent, so the rating keeps its column; the
    // role tag is lost with the cut.
    EXPECT_EQ(row.listingText().substr(0, 46), "  " + std::string(42, 'x') + "ra");
    row.actual.reset();
    // Without an actual speed the row is rendered as a port heading: the title in full, with the
    // other fields ignored.
    EXPECT_EQ(row.listingText(), "\n" + row.title);
}

TEST(USBMapRow, ListingFindings) {
    EXPECT_EQ(USBMapRow::listingFindings({}), "\nAll links at the speed their devices can do.");
    std::vector<USBFinding> findings = {
        {USBFinding::Kind::heldBack, "k", "Disk", "Disk is held back to ?", "Why."},
        {USBFinding::Kind::portLostUSB3, "port:2", "Dock", "Dock lost", "Cable."}};
    // The full stop after the summary is added by the listing, so a finding's summary comes
    // without one.
    EXPECT_EQ(USBMapRow::listingFindings(findings),
              "\nSLOW  Disk is held back to ?. Why.\nSLOW  Dock lost. Cable.");
}

TEST(UTF16, LengthAndFitting) {
    // Widths count UTF-16 units: the accented letter is 1 although it takes two bytes, and the
    // four-byte sign is 2. A cut inside that pair leaves the replacement character U+FFFD, so the
    // width still holds. A byte that is not valid UTF-8 counts as 1 and passes through unchanged.
    // The literals are split because a hex escape would otherwise swallow the 1 or the b that
    // follows it.
    struct Case {
        std::string text;
        std::size_t length;
        std::size_t width;
        std::string fitted;
    } cases[] = {
        {"", 0, 3, "   "},
        {"abc", 3, 2, "ab"},
        {"Caf\xC3\xA9", 4, 6, "Caf\xC3\xA9  "},
        {"\xE2\x82\xAC"
         "1",
         2, 1, "\xE2\x82\xAC"},
        {"a\xF0\x9F\x8E\xB9", 3, 3, "a\xF0\x9F\x8E\xB9"},
        {"a\xF0\x9F\x8E\xB9", 3, 2, "a\xEF\xBF\xBD"},
        {"a\xFF"
         "b",
         3, 2, "a\xFF"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UTF16::length(c.text), c.length) << c.text;
        EXPECT_EQ(UTF16::fitted(c.text, c.width), c.fitted) << c.text;
    }
}

}  // namespace usbMapRowTests

#pragma GCC diagnostic pop
