/*
 * Checks how USB speeds are remembered, judged and reported. learn() folds a map of connected
 * devices into a memory of best speeds per device and per port. findings() compares a map with
 * that memory and the maker table, and changes() turns two successive maps and lists of findings
 * into events. The memory's stored form is pinned down as well, since saved values must stay
 * readable. Device keys link these steps, and they hold neither the name nor the location, so two
 * equal devices share one key.
 */
#include <gtest/gtest.h>

#include "USBSpeedCheck.hpp"

namespace usbSpeedCheckTests {

// Entries are written with designated initializers that leave the optional fields at their defaults.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using namespace roomtrace;
using Kind = USBFinding::Kind;

namespace {

constexpr double now = 1'800'000'000;
constexpr double day = 86'400;
// 2001-01-01 00:00 UTC in Unix seconds. Stored "seen" times count from here, while the memory
// holds Unix seconds, so encoding subtracts this and decoding adds it back.
constexpr double swiftEpoch = 978'307'200;

// The location's top byte is the controller and the hex digits after it are the path of ports.
// 0x14110000 is therefore on controller 20, behind the hub at 0x14100000. With the default product
// the key is "1235:0001:-", so tests that need distinct devices must pass different products.
USBDevice dev(std::string name, std::uint32_t location, int speed, int bcd = 0x0200, int product = 0x0001) {
    USBDevice d;
    d.name = std::move(name);
    d.vendor = 0x1235;
    d.product = product;
    d.bcd = bcd;
    d.speed = speed;
    d.location = location;
    return d;
}

// The age counts back from now, so 0 stands for a speed reached at this moment.
USBMemory::Best best(int speed, std::string name, double age) { return {speed, std::move(name), now - age}; }

// Keeps the order and the duplicates, so comparing kinds also checks how many findings there are
// and which comes first.
std::vector<Kind> kinds(const std::vector<USBFinding>& findings) {
    std::vector<Kind> out;
    for (const auto& f : findings) out.push_back(f.kind);
    return out;
}

}  // namespace

TEST(USBMemory, LearnKeepsTheFastestFreshSpeed) {
    USBDevice keys = dev("Keys", 0x14100000, 1);
    // The time kept is when the best speed was last reached, not when the device was last present.
    // A slower sighting leaves speed, name and time alone, so the entry can still go stale. An
    // equal speed renews both the time and the name.
    struct Case {
        const char* what;
        int remembered;
        double age;
        int seenNow;
        USBMemory::Best expect;
    } cases[] = {
        {"faster and fresh: kept", 2, 10 * day, 1, best(2, "Old name", 10 * day)},
        {"faster but stale: replaced", 2, 31 * day, 1, best(1, "Keys", 0)},
        {"equal speed refreshes seen and name", 2, 10 * day, 2, best(2, "Keys", 0)},
        {"slower before: replaced", 1, day, 2, best(2, "Keys", 0)},
    };
    for (const auto& c : cases) {
        USBMemory memory;
        memory.best[keys.key()] = best(c.remembered, "Old name", c.age);
        // Set after the memory was filled under the same key, which works because the key does not
        // depend on the speed.
        keys.speed = c.seenNow;
        memory.learn(USBMap({keys}), now);
        EXPECT_EQ(memory.best.at(keys.key()), c.expect) << c.what;
    }
}

TEST(USBMemory, LearnRemembersPortsAndForgetsStaleEntries) {
    USBMemory memory;
    // Age alone decides, even for devices that are not connected: 29 days stays and exactly 30
    // days goes.
    memory.best["gone:fresh"] = best(2, "Fresh", 29 * day);
    memory.best["gone:stale"] = best(2, "Stale", 30 * day);
    memory.portBest["2"] = best(4, "Studio Dock", day);
    memory.portBest["7"] = best(4, "Old dock", 40 * day);
    // Three different products give three keys. Together with "gone:fresh" they make the four
    // entries counted at the end.
    USBMap map({dev("Studio Dock", 0x02100000, 2), dev("Disk", 0x02110000, 3, 0x0300, 2),
                dev("Keys", 0x14100000, 1, 0x0200, 3)});
    memory.learn(map, now);
    EXPECT_TRUE(memory.best.count("gone:fresh"));
    EXPECT_FALSE(memory.best.count("gone:stale"));
    EXPECT_EQ(memory.portBest.at("2"), best(4, "Studio Dock", day));  // 10 Gbps still beats today's 5 Gbps
    // A lone Keys does not lend its name to the port, which gets a generic name with the
    // controller number: 0x14 is 20.
    EXPECT_EQ(memory.portBest.at("20"), best(1, "Mac USB port 20", 0));
    EXPECT_FALSE(memory.portBest.count("7"));
    EXPECT_EQ(memory.best.size(), 4u);
}

TEST(USBMemory, StoredFormIsExact) {
    USBMemory memory;
    // The fractions 1.5 and 800000000.25 are exact in binary, so taking the epoch off again gives
    // the same digits and the text can be compared literally.
    memory.best["1235:8211:-"] = {2, "USB 10/100 LAN", swiftEpoch + 1.5};
    memory.portBest["20"] = {3, "Mac USB port 20", swiftEpoch + 800000000.25};
    // Fixes the member order, the lack of spaces and the escaped slash in "10\/100".
    EXPECT_EQ(memory.encode(),
              R"({"best":{"1235:8211:-":{"speed":2,"name":"USB 10\/100 LAN","seen":1.5}},)"
              R"("portBest":{"20":{"speed":3,"name":"Mac USB port 20","seen":800000000.25}}})");
    EXPECT_EQ(USBMemory::decode(memory.encode()), memory);
    // Member order is free and a whole number of seconds is a plain integer.
    auto read = USBMemory::decode(R"({"portBest":{},"best":{"k":{"seen":10,"name":"N","speed":-1}}})");
    ASSERT_TRUE(read);
    // A speed of -1 is kept as it is, and 10 stored seconds become the epoch plus 10.
    EXPECT_EQ(read->best.at("k"), (USBMemory::Best{-1, "N", swiftEpoch + 10}));
    EXPECT_EQ(USBMemory::decodeOrEmpty(std::nullopt), USBMemory{});
}

TEST(USBMemory, UndecodableValueIsAnEmptyMemory) {
    // Both top-level members are required, though each may be an empty object. Each entry, in best
    // and in portBest alike, needs a whole-number speed, a string name and a numeric seen. One bad
    // entry makes the whole value undecodable.
    const char* cases[] = {
        "",
        "not json",
        "[]",
        R"({"best":{}})",
        R"({"portBest":{}})",
        R"({"best":[],"portBest":{}})",
        R"({"best":{"k":{"speed":2,"name":"N"}},"portBest":{}})",
        R"({"best":{"k":{"speed":2,"seen":1}},"portBest":{}})",
        R"({"best":{"k":{"name":"N","seen":1}},"portBest":{}})",
        R"({"best":{"k":{"speed":"2","name":"N","seen":1}},"portBest":{}})",
        R"({"best":{"k":{"speed":2.5,"name":"N","seen":1}},"portBest":{}})",
        R"({"best":{"k":{"speed":2,"name":7,"seen":1}},"portBest":{}})",
        R"({"best":{},"portBest":{"2":{"speed":2,"name":"N","seen":"1"}}})",
        R"({"best":{"k":null},"portBest":{}})",
    };
    for (const char* text : cases) {
        EXPECT_EQ(USBMemory::decode(text), std::nullopt) << text;
        // decode() reports the failure as nullopt, whereas decodeOrEmpty() turns it into a memory
        // with no entries, as it does for an absent value.
        EXPECT_EQ(USBMemory::decodeOrEmpty(std::string(text)), USBMemory{}) << text;
    }
}

TEST(USBSpeedCheck, DeviceFindingsAndTheirTexts) {
    // Only product 9 has a maker speed. The other devices here have product 1 or 5, so they can
    // only be judged by USB version or by memory.
    USBSpecs specs(
        {USBSpecs::Entry{.vendor = 0x1235, .product = 9, .name = "Keys", .source = "manual", .speed = 2}});
    // At 12 Mbps this hub is slow enough to be named as the limit for a device capable of 480
    // Mbps.
    USBDevice hub = dev("Hub", 0x14100000, 1, 0x0200, 5);
    // At 480 Mbps this hub limits a USB 3 disk, so the held-back text blames it and not the disk's
    // own cable.
    USBDevice usb2Hub = dev("Hub", 0x14100000, 2, 0x0200, 5);
    // A device gets one finding at most. Below spec needs a maker speed above the current one.
    // Held back needs USB 3 or later running below 5 Gbps, with the unknown speed -1 included, and
    // it wins over slower than before. That last kind needs a faster speed remembered less than 30
    // days ago, as with 5 Gbps now against 10 Gbps.
    struct Case {
        const char* what;
        std::vector<USBDevice> devices;
        std::optional<USBMemory::Best> remembered;
        std::optional<USBFinding> expect;
    } cases[] = {
        {"below spec, nothing slower between",
         {dev("Keys", 0x14100000, 1, 0x0200, 9)},
         {},
         USBFinding{Kind::belowSpec, "1235:0009:-", "Keys", "Keys runs at 12 Mbps, rated 480 Mbps",
                    "Nothing between it and the Mac is slower, so the cable or port is the likely limit."}},
        {"below spec behind a slow hub",
         {hub, dev("Keys", 0x14110000, 1, 0x0200, 9)},
         {},
         USBFinding{Kind::belowSpec, "1235:0009:-", "Keys", "Keys runs at 12 Mbps, rated 480 Mbps",
                    "It sits behind Hub at 12 Mbps."}},
        {"held back beats slower than before",
         {dev("Disk", 0x14100000, 2, 0x0320)},
         best(3, "Disk", day),
         USBFinding{
             Kind::heldBack, "1235:0001:-", "Disk", "Disk is held back to 480 Mbps",
             "It is a USB 3.2 device. Nothing between it and the Mac is slow, so its cable or the port only "
             "does USB 2. Try a USB 3 (SuperSpeed) cable."}},
        {"held back behind a USB 2 hub",
         {usb2Hub, dev("Disk", 0x14110000, -1, 0x0300)},
         {},
         USBFinding{
             Kind::heldBack, "1235:0001:-", "Disk", "Disk is held back to ?",
             "It is a USB 3.0 device. It sits behind Hub, which runs at USB 2 speed: that hub is USB 2 only, "
             "or the cable feeding it is."}},
        {"USB 3 slower than before",
         {dev("Disk", 0x14100000, 3, 0x0320)},
         best(4, "Disk", day),
         USBFinding{
             Kind::slowerThanBefore, "1235:0001:-", "Disk", "Disk is running slower than before",
             "5 Gbps now, 10 Gbps when last at its best. Same path to the Mac, so the cable or the port it "
             "is plugged into is the likely cause."}},
        {"slower than before behind a slow hub",
         {hub, dev("Keys", 0x14110000, 1)},
         best(2, "Keys", 29 * day),
         USBFinding{
             Kind::slowerThanBefore, "1235:0001:-", "Keys", "Keys is running slower than before",
             "12 Mbps now, 480 Mbps when last at its best. It now reaches the Mac through Hub at 12 Mbps. "
             "A different cable, hub or port is the likely cause."}},
        {"remembered 30 days ago", {dev("Keys", 0x14100000, 1)}, best(2, "Keys", 30 * day), std::nullopt},
        {"at its rated speed", {dev("Keys", 0x14100000, 2, 0x0200, 9)}, {}, std::nullopt},
        {"USB 3 at 5 Gbps without memory", {dev("Disk", 0x14100000, 3, 0x0310)}, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        USBMemory memory;
        // The last device in a row is the one under test; a hub, if present, comes first and has
        // no memory of its own.
        if (c.remembered) memory.best[c.devices.back().key()] = *c.remembered;
        auto found = USBSpeedCheck::findings(USBMap(c.devices), memory, now, specs);
        std::vector<USBFinding> expect;
        if (c.expect) expect.push_back(*c.expect);
        // Compares the whole list, so a slow hub must not produce a finding for itself.
        EXPECT_EQ(found, expect) << c.what;
    }
}

TEST(USBSpeedCheck, SharedKeyGivesOneSlowerThanBeforeFinding) {
    USBMemory memory;
    memory.best["1235:0001:-"] = best(2, "Keys", day);
    // Both devices run at code 1 against a remembered 2 and share a key, so a second finding would
    // repeat the first under the same key.
    USBMap map({dev("Keys", 0x14100000, 1), dev("Keys", 0x14200000, 1)});
    EXPECT_EQ(kinds(USBSpeedCheck::findings(map, memory, now, {})),
              std::vector<Kind>{Kind::slowerThanBefore});
}

TEST(USBSpeedCheck, PortLostItsFastLane) {
    // USB 2.1 at 480 Mbps is no fault of the dock itself, which leaves the loss to be reported for
    // the port.
    USBDevice dock = dev("Studio Dock", 0x02100000, 2, 0x0210, 7);
    // The same dock as USB 3.2 is held back in its own right, and that finding takes the place of
    // the one for the port.
    USBDevice usb3Dock = dev("Studio Dock", 0x02100000, 2, 0x0320, 7);
    USBDevice keys = dev("Keys", 0x02110000, 1);
    // A port finding needs five things: a fresh memory of at least 5 Gbps, the same port name as
    // then, a name other than the generic Mac port one, nothing on the controller faster than 480
    // Mbps now, and no device there already flagged.
    struct Case {
        const char* what;
        std::vector<USBDevice> devices;
        USBMemory::Best remembered;
        std::vector<Kind> expect;
    } cases[] = {
        {"dock now at USB 2", {dock, keys}, best(3, "Studio Dock", day), {Kind::portLostUSB3}},
        {"USB 3 dock is held back instead", {usb3Dock, keys}, best(3, "Studio Dock", day), {Kind::heldBack}},
        {"remembered only 480 Mbps", {dock, keys}, best(2, "Studio Dock", day), {}},
        {"remembered 30 days ago", {dock, keys}, best(3, "Studio Dock", 30 * day), {}},
        {"a device still runs fast",
         {dock, dev("Disk", 0x02120000, 3, 0x0300)},
         best(3, "Studio Dock", day),
         {}},
        {"port name changed", {dock, keys}, best(3, "Other Dock", day), {}},
        {"Mac's own port", {keys}, best(3, "Mac USB port 2", day), {}},
    };
    for (const auto& c : cases) {
        USBMemory memory;
        // "2" is the controller, the top byte of 0x02100000.
        memory.portBest["2"] = c.remembered;
        EXPECT_EQ(kinds(USBSpeedCheck::findings(USBMap(c.devices), memory, now, {})), c.expect) << c.what;
    }
    USBMemory memory;
    memory.portBest["2"] = best(3, "Studio Dock", day);
    memory.best["1235:0001:-"] = best(2, "Keys", day);
    auto found = USBSpeedCheck::findings(USBMap({dock, keys, dev("Keys", 0x14100000, 1)}), memory, now, {});
    // The flagged key (keys on controller 20 share it) also spares controller 2 a port finding.
    EXPECT_EQ(kinds(found), std::vector<Kind>{Kind::slowerThanBefore});
    // Disk is on controller 1, so its finding does not silence controller 2. It shares its key
    // with the remembered Keys and is still reported as held back. Device findings come before
    // port findings.
    found = USBSpeedCheck::findings(USBMap({dev("Disk", 0x01100000, -1, 0x0300), dock}), memory, now, {});
    ASSERT_EQ(kinds(found), (std::vector<Kind>{Kind::heldBack, Kind::portLostUSB3}));
    EXPECT_EQ(found[1],
              (USBFinding{Kind::portLostUSB3, "port:2", "Studio Dock", "Studio Dock lost its fast lane",
                          "Everything on it now runs at 480 Mbps or less; it reached 5 Gbps before. The "
                          "cable from the Mac to it is likely USB 2 only, or it is in a different port."}));
}

TEST(USBSpeedCheck, Changes) {
    // Adds 0.4 ms, yet the events expected below carry plain now, so such a small fraction must
    // not show in an event.
    const double at = now + 0.0004;
    USBFinding slowKeys{Kind::slowerThanBefore, "1235:0001:-", "Keys", "Keys is slow", "why"};
    USBFinding slowPort{Kind::portLostUSB3, "port:2", "Studio Dock", "lost", "why port"};
    USBFinding slowDisk{Kind::heldBack, "1235:0002:-", "Disk", "Disk is held back", "why disk"};
    USBMap before(
        {dev("Keys", 0x14100000, 2), dev("Keys", 0x14200000, 2), dev("Disk", 0x14300000, 3, 0x0300, 2)});
    // Keys moved from 0x14100000 to 0x14400000; the one at 0x14200000 dropped to 12 Mbps.
    USBMap after({dev("Keys, renamed", 0x14200000, 1), dev("Keys", 0x14400000, 1)});

    // With no earlier map there is nothing to compare speeds with, so only the current findings
    // are reported, in their given order. The fields are name, title, explanation and key.
    auto first = USBSpeedCheck::changes(std::nullopt, after, {}, {slowKeys, slowPort}, at);
    EXPECT_EQ(first,
              (std::vector<Event>{
                  Event(now, Source::roomTrace, "USB_SLOW", {"Keys", "Keys is slow", "why", "1235:0001:-"}),
                  Event(now, Source::roomTrace, "USB_SLOW", {"Studio Dock", "lost", "why port", "port:2"}),
              }));

    // Same key as slowKeys but another kind and text. Findings are matched by key, so this is the
    // same trouble continuing and gives neither USB_SLOW nor USB_OK.
    USBFinding keysNowHeldBack{Kind::heldBack, "1235:0001:-", "Keys", "other text", "other why"};
    // Speeds are compared for the same device at the same location, so the Keys that moved to
    // 0x14400000 cause no event, while 0x14200000 goes from 480 to 12 Mbps under its new name.
    // Disk's key is gone from the new map, hence "unplugged"; a port finding that ends counts as
    // "fixed".
    auto later = USBSpeedCheck::changes(before, after, {slowKeys, slowPort, slowDisk}, {keysNowHeldBack}, at);
    EXPECT_EQ(
        later,
        (std::vector<Event>{
            Event(now, Source::roomTrace, "USB_SPEED", {"Keys, renamed", "480 Mbps", "12 Mbps", "14200000"}),
            Event(now, Source::roomTrace, "USB_OK", {"Studio Dock", "port:2", "fixed"}),
            Event(now, Source::roomTrace, "USB_OK", {"Disk", "1235:0002:-", "unplugged"}),
        }));
    // The same map on both sides rules out speed events. Keys is still connected, so its ended
    // finding is "fixed".
    auto fixed = USBSpeedCheck::changes(after, after, {slowKeys}, {}, at);
    EXPECT_EQ(
        fixed,
        (std::vector<Event>{Event(now, Source::roomTrace, "USB_OK", {"Keys", "1235:0001:-", "fixed"})}));
}

TEST(USBSpeedCheck, FirstDeviceOfAnIdentityIsTheOldOne) {
    // Both entries have the same key and location. Taking the first gives 12 to 480 Mbps and one
    // event; taking the second would compare 480 with 480 and give none.
    USBMap before({dev("A", 0x14100000, 1), dev("A", 0x14100000, 2)});
    USBMap after({dev("A", 0x14100000, 2)});
    auto events = USBSpeedCheck::changes(before, after, {}, {}, now);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].fields, (std::vector<std::string>{"A", "12 Mbps", "480 Mbps", "14100000"}));
}

TEST(USBFinding, KindTexts) {
    // Each text must convert to a kind and back unchanged. A new kind needs its text added here to
    // be covered.
    const char* texts[] = {"belowSpec", "heldBack", "slowerThanBefore", "portLostUSB3"};
    for (const char* text : texts) {
        auto kind = kindFromText(text);
        ASSERT_TRUE(kind) << text;
        EXPECT_EQ(kindText(*kind), text);
    }
    // Matching is case-sensitive, and an unknown text gives nullopt, not a default kind.
    EXPECT_EQ(kindFromText("heldback"), std::nullopt);
}

}  // namespace usbSpeedCheckTests

#pragma GCC diagnostic pop
