/*
 * Checks the loop test's marker messages and the wording of what it finds. A tag packs a run and
 * an index into an eight-byte MIDI message, and the scan must read them back from a packet that
 * may also hold other bytes, false starts or many tags. The path tests then fix how two endpoints
 * and a delay become a sentence, an explanation and a list of fields, and the last test which
 * endpoints are left out.
 */
#include <gtest/gtest.h>

#include "EchoTest.hpp"
#include "MIDIEcho.hpp"

using namespace roomtrace;
using EchoTest::Endpoint;
using EchoTest::Found;
using EchoTest::Path;

// The run travels as two seven-bit bytes, high part first, and the index as one: run 130 is 1 *
// 128 + 2, so 01 02. Higher bits are dropped, which is why 16384 and 128 both come out as zero.
TEST(EchoTestTag, CarriesLowBitsOfRunAndIndex) {
    struct Case {
        std::int64_t run, index;
        EchoTest::Tag bytes;
    } cases[] = {
        {16383, 127, {0xF0, 0x7D, 0x52, 0x54, 0x7F, 0x7F, 0x7F, 0xF7}},
        {16384, 128, {0xF0, 0x7D, 0x52, 0x54, 0x00, 0x00, 0x00, 0xF7}},
        {130, 5, {0xF0, 0x7D, 0x52, 0x54, 0x01, 0x02, 0x05, 0xF7}},
        {-1, -1, {0xF0, 0x7D, 0x52, 0x54, 0x7F, 0x7F, 0x7F, 0xF7}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EchoTest::tag(c.run, c.index), c.bytes) << c.run;
        auto found = EchoTest::tags(c.bytes);
        ASSERT_EQ(found.size(), 1u);
        // The expected values are cut to 14 and 7 bits in the same way, so -1 reads back as 16383
        // and 127.
        EXPECT_EQ(found[0], (Found{c.run & 0x3FFF, c.index & 0x7F}));
    }
}

TEST(EchoTestTag, ScanFindsTagsAnywhereInAPacket) {
    const auto a = EchoTest::tag(130, 3), b = EchoTest::tag(7, 9);
    auto join = [](std::initializer_list<std::span<const std::uint8_t>> parts) {
        MidiBytes out;
        for (auto part : parts) out.insert(out.end(), part.begin(), part.end());
        return out;
    };
    const MidiBytes stray = {0x90, 0x3C, 0x64};
    MidiBytes broken(a.begin(), a.end());
    broken[7] = 0x00;  // not a tag; a real one starts inside it
    // At offset 0 the header fits, but the eighth byte is 0x54 instead of 0xF7. The scan must not
    // skip all eight bytes then, or it would pass over the tag at offset 4, run 7 and index 9.
    MidiBytes overlapping = {0xF0, 0x7D, 0x52, 0x54, 0xF0, 0x7D, 0x52, 0x54, 0x00, 0x07, 0x09, 0xF7};
    struct Case {
        const char* name;
        MidiBytes bytes;
        std::vector<Found> found;
    } cases[] = {
        {"seven bytes", MidiBytes(a.begin(), a.begin() + 7), {}},
        {"one tag", join({a}), {{130, 3}}},
        {"back to back", join({a, b}), {{130, 3}, {7, 9}}},
        {"after stray bytes", join({stray, b, stray}), {{7, 9}}},
        {"wrong last byte", broken, {}},
        {"resumes at next byte", overlapping, {{7, 9}}},
        {"status byte as data", {0xF0, 0x7D, 0x52, 0x54, 0x00, 0x82, 0x05, 0xF7}, {}},
        {"status bytes, then a tag",
         {0xF0, 0x7D, 0x52, 0x54, 0xF7, 0xF7, 0xF7, 0xF7, 0xF0, 0x7D, 0x52, 0x54, 0x01, 0x02, 0x03, 0xF7},
         {{130, 3}}},
        {"all 0xFF", MidiBytes(65536, 0xFF), {}},
        {"empty", {}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(EchoTest::tags(c.bytes), c.found) << c.name;
}

TEST(EchoTestTag, FullPacketOfTagsIsScannedLinearly) {
    MidiBytes packet;
    // 8192 tags of eight bytes make 65536 bytes. The last run, 8191, fits in 14 bits and returns
    // whole, while its index wraps to 127.
    for (int i = 0; i < 8192; ++i) {
        auto t = EchoTest::tag(i, i);
        packet.insert(packet.end(), t.begin(), t.end());
    }
    auto found = EchoTest::tags(packet);
    ASSERT_EQ(found.size(), 8192u);
    EXPECT_EQ(found.back(), (Found{8191, 8191 & 0x7F}));
}

TEST(EchoTestPath, TextsWhyAndFields) {
    const Endpoint iacA{"Bus 1", "IAC Driver", true}, iacB{"Bus 2", "IAC Bus", true};
    // synthLower differs from synthOut only in the letter case of its device name, which is enough
    // to make the pair count as two devices.
    const Endpoint synthIn{"Synth In", "Synth"}, synthOut{"Synth Out", "Synth"},
        synthLower{"Synth Out", "synth"};
    const Endpoint thru{"Thru Out", "MIDI Box"};
    struct Case {
        Path path;
        std::string text, why;
        std::vector<std::string> fields;
    } cases[] = {
        {{iacA, iacB, 2},
         "Bus 1 loops back to itself (IAC buses always do)",
         "Normal for an IAC bus. It loops only if a track records from it and plays back into it",
         {"Bus 1", "Bus 2", "2 ms", "other device"}},
        {{synthIn, synthOut, 12},
         "Synth sends back what it receives (Synth In to Synth Out, 12 ms)",
         "MIDI Thru, Soft Thru or USB Thru is on in Synth. With Logic's MIDI thru on, every note you send it "
         "comes "
         "straight back",
         {"Synth In", "Synth Out", "12 ms", "same device"}},
        {{synthIn, synthLower, -3},
         "What goes to Synth In comes back from Synth Out (-3 ms)",
         "A cable or thru chain links them. Notes Logic sends to Synth reach Logic again from synth",
         {"Synth In", "Synth Out", "-3 ms", "other device"}},
        {{iacA, thru, 40},  // only one end on an IAC bus: the device rule decides
         "What goes to Bus 1 comes back from Thru Out (40 ms)",
         "A cable or thru chain links them. Notes Logic sends to IAC Driver reach Logic again from MIDI Box",
         {"Bus 1", "Thru Out", "40 ms", "other device"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.path.text(), c.text);
        EXPECT_EQ(c.path.why(), c.why);
        EXPECT_EQ(c.path.fields(), c.fields);
    }
}

TEST(EchoTestSkip, LeavesTheCS12Out) {
    struct Case {
        Endpoint endpoint;
        bool skip;
    } cases[] = {
        {{"Panorama CS12 Port 1", "USB Hub"}, true},
        {{"Port 1", "Nektar Panorama CS12"}, true},
        {{"", ""}, false},
    };
    // Either the endpoint's name or its device's name is enough to leave it out.
    for (const auto& c : cases) EXPECT_EQ(EchoTest::skip(c.endpoint), c.skip) << c.endpoint.name;
}
