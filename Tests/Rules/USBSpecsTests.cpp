/*
 * Checks the table of maker-stated speeds, from its JSON text to the rating given for a device.
 * Decoding yields either the full table or an empty one. A device is then looked up by vendor and
 * product, and its rating comes from the maker entry if that has a speed, otherwise from the USB
 * version and the fastest remembered speed. Speeds are small codes: 0 is 1.5 Mbps, 1 is 12 Mbps, 2
 * is 480 Mbps, 3 is 5 Gbps and 4 is 10 Gbps.
 */
#include <gtest/gtest.h>

#include "USBSpecs.hpp"
#include "USBSpeedCheck.hpp"

namespace usbSpecsTests {

// Entries are written with designated initializers that leave the optional fields at their defaults.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using namespace roomtrace;
using Entry = USBSpecs::Entry;
using RatedSource = RatedSpeed::Source;

namespace {

// A fixed time in whole seconds: now - 30 * day is 1797408000 without rounding, so a case can sit
// exactly on the age limit.
constexpr double now = 1'800'000'000;
constexpr double day = 86'400;

// The default ids are 4661 and 33297 in decimal, the pair used in fullFile and in the maker
// entries of RatedSpeedRules. Speed stays at code 1, so a rating of 2 or more cannot have come
// from the speed the device runs at now.
USBDevice device(int bcd, int vendor = 0x1235, int product = 0x8211) {
    USBDevice d;
    d.name = "Keys";
    d.vendor = vendor;
    d.product = product;
    d.bcd = bcd;
    d.speed = 1;
    d.location = 0x14100000;
    return d;
}

// Stores the speed under the device's own key, so it counts for that identity. The age is in
// seconds before now; 0 means seen this moment.
USBMemory remembering(const USBDevice& d, int speed, double age) {
    USBMemory memory;
    memory.best[d.key()] = {speed, d.name, now - age};
    return memory;
}

// Holds unknown members at both levels ("comment", "extra"), members in a different order, and
// optional members given as null, which must decode the same as absent ones.
const char* fullFile = R"({"comment": "mine", "entries": [
  {"vendor": 4661, "product": 33297, "name": "Keys", "speed": 2, "source": "Owner's manual",
   "wording": "Hi-Speed USB", "latestFirmware": "1.4", "firmwareDate": "2025-03-01",
   "latestRelease": "1.10", "latestSource": "maker.example/keys", "extra": [1, 2]},
  {"product": 2, "vendor": 1, "name": "Box", "source": "page", "speed": null, "wording": null}
]})";

}  // namespace

TEST(USBSpecs, DecodesEveryKeyAndIgnoresOthers) {
    USBSpecs specs = USBSpecs::decode(fullFile);
    ASSERT_EQ(specs.entries.size(), 2u);
    // Positional, so the order of the fields in Entry matters here: source comes before speed and
    // wording, unlike in the JSON text.
    EXPECT_EQ(specs.entries[0], (Entry{4661, 33297, "Keys", "Owner's manual", 2, "Hi-Speed USB", "1.4",
                                       "2025-03-01", "1.10", "maker.example/keys"}));
    EXPECT_EQ(specs.entries[1], (Entry{.vendor = 1, .product = 2, .name = "Box", .source = "page"}));
    // Compares tables, not text, because unknown members and the original member order need not
    // survive encoding.
    EXPECT_EQ(USBSpecs::decode(specs.encode()), specs);
}

TEST(USBSpecs, AnyFaultEmptiesTheWholeTable) {
    const char* good = R"({"vendor": 1, "product": 2, "name": "A", "source": "s"})";
    // Each text breaks one rule: a closed object with an entries array, four required members, and
    // the right type for each member. Null is refused for name although it is accepted for speed,
    // 1.5 is not taken as an integer, and 99999999999 does not fit in 32 bits. A good entry before
    // a bad one is dropped as well.
    const std::string cases[] = {
        "",
        "not json",
        "[]",
        "{}",
        R"({"entries": null})",
        R"({"entries": {}})",
        R"({"entries": [1]})",
        R"({"entries": [{"product": 2, "name": "A", "source": "s"}]})",
        R"({"entries": [{"vendor": 1, "name": "A", "source": "s"}]})",
        R"({"entries": [{"vendor": 1, "product": 2, "source": "s"}]})",
        R"({"entries": [{"vendor": 1, "product": 2, "name": "A"}]})",
        R"({"entries": [{"vendor": "1", "product": 2, "name": "A", "source": "s"}]})",
        R"({"entries": [{"vendor": 1.5, "product": 2, "name": "A", "source": "s"}]})",
        R"({"entries": [{"vendor": 1, "product": 2, "name": null, "source": "s"}]})",
        R"({"entries": [{"vendor": 1, "product": 2, "name": "A", "source": "s", "speed": "2"}]})",
        R"({"entries": [{"vendor": 1, "product": 2, "name": "A", "source": "s", "wording": 5}]})",
        R"({"entries": [{"vendor": 1, "product": 2, "name": "A", "source": "s", "latestRelease": [1]}]})",
        R"({"entries": [{"vendor": 99999999999, "product": 2, "name": "A", "source": "s"}]})",
        std::string(R"({"entries": [)") + good + R"(, {"vendor": 1}]})",
        std::string(R"({"entries": [)") + good + "]} trailing",
        std::string(R"({"entries": [)") + good + "]",
    };
    for (const auto& text : cases) EXPECT_TRUE(USBSpecs::decode(text).entries.empty()) << text;
    // The control case: the same good entry in a properly closed file decodes, so the last three
    // failures above come from what was added or left off.
    EXPECT_EQ(USBSpecs::decode(std::string(R"({"entries": [)") + good + "]}").entries.size(), 1u);
}

TEST(USBSpecs, EntryIsTheLastMatchOfVendorAndProduct) {
    // The later entry for 1/2 replaces the first one whole. Its missing speed is not filled in
    // from the earlier 2, or the rating below would be a maker speed.
    USBSpecs specs({Entry{.vendor = 1, .product = 2, .name = "first", .speed = 2},
                    Entry{.vendor = 1, .product = 3, .name = "other product", .speed = 3},
                    Entry{.vendor = 1, .product = 2, .name = "later, no speed"}});
    EXPECT_EQ(specs.entry(device(0x0200, 1, 2))->name, "later, no speed");
    EXPECT_EQ(specs.entry(device(0x0200, 1, 4)), std::nullopt);
    EXPECT_EQ(specs.entry(device(0x0200, 9, 2)), std::nullopt);
    // The later entry has no speed, so the device falls through to the version rules.
    EXPECT_EQ(specs.rated(device(0x0200, 1, 2), USBMemory{}, now).source, RatedSource::unknown);
}

TEST(USBSpecs, Newer) {
    // Parts between dots compare as numbers, so 1.10 beats 1.9 because 10 > 9, and 1.05 equals
    // 1.5. Missing parts count as 0, which makes 1.2 equal to 1.2.0. Empty parts are skipped:
    // "1..2" reads as 1.2 and beats 1.1, where 1.0.2 would not. A sign is honoured, but "+-2" is
    // unreadable and counts as 0, which still beats -1.
    struct Case {
        const char *a, *b;
        bool newer;
    } cases[] = {{"1.10", "1.9", true},   {"1.9", "1.10", false}, {"1.2", "1.2.0", false},
                 {"1.2.1", "1.2", true},  {"1.5", "1.05", false}, {"2.0b", "2.0", false},
                 {"", "0", false},        {"1..2", "1.1", true},  {"2", "1.99", true},
                 {"1.x", "1.0", false},   {"+2", "1", true},      {"1.-1", "1.-2", true},
                 {"1.+-2", "1.-1", true}, {"1.05", "1.05", false}};
    for (const auto& c : cases) EXPECT_EQ(USBSpecs::newer(c.a, c.b), c.newer) << c.a << " than " << c.b;
}

TEST(USBSpecs, RatedSpeedRules) {
    USBSpecs maker({Entry{.vendor = 0x1235,
                          .product = 0x8211,
                          .name = "Keys",
                          .source = "Owner's manual",
                          .speed = 2,
                          .wording = "Hi-Speed USB"}});
    USBSpecs plain(
        {Entry{.vendor = 0x1235, .product = 0x8211, .name = "Keys", .source = "Owner's manual", .speed = 2}});
    // Code 9 has no speed text. The rating must keep the number and the maker as source and show
    // "?", not clamp it or fall back to another rule.
    USBSpecs odd({Entry{.vendor = 0x1235, .product = 0x8211, .name = "Keys", .source = "page", .speed = 9}});
    // The rows follow the order of the rules. A maker speed wins even over USB 1.1 or a faster
    // memory. USB 1.x is capped at 12 Mbps. USB 3 starts from 5 Gbps, and only a faster fresh
    // memory raises it. Other versions, bcd 0 among them, depend on memory. The version text shows
    // the high byte and the next four bits in decimal, so 0x01FF reads as 1.15.
    struct Case {
        const char* what;
        int bcd;
        const USBSpecs* specs;
        // Empty means no memory at all, which differs from 0, a remembered 1.5 Mbps.
        std::optional<int> seenSpeed;
        // A memory counts while it is younger than 30 days: 29 days is used, exactly 30 is not.
        double age;
        RatedSpeed expect;
    } cases[] = {
        {"maker with wording",
         0x0110,
         &maker,
         2,
         0,
         {2, RatedSource::makerSpec, "480 Mbps per the maker: \"Hi-Speed USB\" (Owner's manual)"}},
        {"maker without wording",
         0x0300,
         &plain,
         4,
         0,
         {2, RatedSource::makerSpec, "480 Mbps per the maker (Owner's manual)"}},
        {"maker speed out of range",
         0x0200,
         &odd,
         {},
         0,
         {9, RatedSource::makerSpec, "? per the maker (page)"}},
        {"USB 1.1 beats memory",
         0x0110,
         nullptr,
         2,
         0,
         {1, RatedSource::usbVersion, "A USB 1.1 device: 12 Mbps is its top speed"}},
        {"bcd 0x01FF",
         0x01FF,
         nullptr,
         {},
         0,
         {1, RatedSource::usbVersion, "A USB 1.15 device: 12 Mbps is its top speed"}},
        {"USB 3 remembered at 5 Gbps",
         0x0300,
         nullptr,
         3,
         0,
         {3, RatedSource::usbVersion, "A USB 3.0 device: at least 5 Gbps"}},
        {"USB 3 remembered at 10 Gbps",
         0x0320,
         nullptr,
         4,
         day,
         {4, RatedSource::fastestSeen, "A USB 3.2 device, seen at 10 Gbps here"}},
        {"USB 3 without memory",
         0x0310,
         nullptr,
         {},
         0,
         {3, RatedSource::usbVersion, "A USB 3.1 device: at least 5 Gbps"}},
        {"USB 3 memory stale",
         0x0310,
         nullptr,
         5,
         30 * day,
         {3, RatedSource::usbVersion, "A USB 3.1 device: at least 5 Gbps"}},
        {"USB 2 without memory",
         0x0200,
         nullptr,
         {},
         0,
         {std::nullopt, RatedSource::unknown,
          "A USB 2.0 device: 12 or 480 Mbps, the maker's spec would say which"}},
        {"USB 2 seen 29 days ago",
         0x0200,
         nullptr,
         2,
         29 * day,
         {2, RatedSource::fastestSeen, "A USB 2.0 device; the fastest it has run here is 480 Mbps"}},
        {"USB 2 seen exactly 30 days ago",
         0x0200,
         nullptr,
         2,
         30 * day,
         {std::nullopt, RatedSource::unknown,
          "A USB 2.0 device: 12 or 480 Mbps, the maker's spec would say which"}},
        {"bcd 0 with memory of low speed",
         0,
         nullptr,
         0,
         0,
         {0, RatedSource::fastestSeen, "A USB 0.0 device; the fastest it has run here is 1.5 Mbps"}},
        {"bcd 0 without memory",
         0,
         nullptr,
         {},
         0,
         {std::nullopt, RatedSource::unknown,
          "A USB 0.0 device: 12 or 480 Mbps, the maker's spec would say which"}},
    };
    for (const auto& c : cases) {
        USBDevice d = device(c.bcd);
        USBMemory memory = c.seenSpeed ? remembering(d, *c.seenSpeed, c.age) : USBMemory{};
        USBSpecs none;
        EXPECT_EQ((c.specs ? *c.specs : none).rated(d, memory, now), c.expect) << c.what;
    }
}

TEST(USBSpecs, RatedLabels) {
    struct Case {
        // The label depends on the speed alone: no speed gives the open "12 or 480 Mbps", while a
        // code out of range, such as -1, gives "?".
        RatedSpeed rated;
        const char *label, *sourceLabel;
    } cases[] = {{{std::nullopt, RatedSource::unknown, ""}, "12 or 480 Mbps", "Not known"},
                 {{2, RatedSource::makerSpec, ""}, "480 Mbps", "Maker spec"},
                 {{3, RatedSource::usbVersion, ""}, "5 Gbps", "USB limit"},
                 {{4, RatedSource::fastestSeen, ""}, "10 Gbps", "Fastest seen"},
                 {{-1, RatedSource::fastestSeen, ""}, "?", "Fastest seen"}};
    for (const auto& c : cases) {
        EXPECT_EQ(c.rated.label(), c.label);
        EXPECT_EQ(c.rated.sourceLabel(), c.sourceLabel);
    }
    // This is the identifier spelling, separate from the readable "Fastest seen" above.
    EXPECT_EQ(sourceText(RatedSource::fastestSeen), "fastestSeen");
}

}  // namespace usbSpecsTests

#pragma GCC diagnostic pop
