#pragma once

#include <string_view>

namespace roomtrace {

// What the studio's control surface, Nektar's CS12, is called, and how each part of the system knows it
// by a name. Every test is a case-sensitive substring test: the operating system adds words around the
// names ("Nektar ...", "... Port 1").
namespace CS12Device {

// Its name as a USB device, also the subject of the PRESENT, JOIN and LEAVE events it causes.
inline constexpr std::string_view usbName = "Panorama CS12";
// The product line's word, in the name of its MIDI device and of its MIDI endpoints.
inline constexpr std::string_view family = "Panorama";
// Its short name: the display name of one of its MIDI sources whose names cannot be read.
inline constexpr std::string_view shortName = "CS12";

// A USB device name, or a USB event's subject, that is the CS12.
constexpr bool isUsbName(std::string_view name) { return name.find(usbName) != std::string_view::npos; }

// A MIDI device or endpoint name that belongs to the CS12: its sources are listened to for its buttons,
// and left out of loop listening and the loop test.
constexpr bool isMidiName(std::string_view name) { return name.find(family) != std::string_view::npos; }

// The name of a MIDI object that has just appeared and may be the CS12 coming back: worth looking for
// its sources at once rather than at the next round.
constexpr bool mayBeMidiObject(std::string_view name) {
    return isMidiName(name) || name.find(shortName) != std::string_view::npos;
}

}  // namespace CS12Device

}  // namespace roomtrace
