#include <gtest/gtest.h>

#include "CS12Device.hpp"

using namespace roomtrace;

// Each name against the three ways the controller is known: as a USB device (the application's live
// state and replay), as a MIDI device or endpoint (the agent's listening and the loop test), and as a MIDI
// object that has just appeared (the agent's reconnect).
TEST(CS12Device, KnowsTheControllerByNameAndNothingElse) {
    struct Case {
        const char* name;
        bool usb, midi, newObject;
    } cases[] = {
        {"Panorama CS12", true, true, true},
        {"Nektar Panorama CS12", true, true, true},
        {"Panorama CS12 MIDI 1", true, true, true},
        {"Panorama", false, true, true},
        {"Panorama T6", false, true, true},
        {"PanoramaCS12", false, true, true},
        {"CS12", false, false, true},
        {"DCS120 Interface", false, false, true},
        {"panorama cs12", false, false, false},
        {"PANORAMA CS12", false, false, true},
        {"Nektar panorama CS12", false, false, true},
        {"Panorama cs12", false, true, true},
        {"Impact LX61", false, false, false},
        {"", false, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CS12Device::isUsbName(c.name), c.usb) << c.name;
        EXPECT_EQ(CS12Device::isMidiName(c.name), c.midi) << c.name;
        EXPECT_EQ(CS12Device::mayBeMidiObject(c.name), c.newObject) << c.name;
    }
}
