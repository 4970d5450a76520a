#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace roomtrace {

// Rules of the active loop test: each MIDI destination is sent one small System Exclusive tag carrying
// the run number and the destination's index; a tag heard back on a source reveals a loop path.
namespace EchoTest {

inline constexpr std::size_t tagLength = 8;
using Tag = std::array<std::uint8_t, tagLength>;

// ECHO_TEST field 3 when both ends belong to one device; readers test the field against this text.
inline constexpr std::string_view sameDeviceField = "same device";
inline constexpr std::string_view otherDeviceField = "other device";

// F0 7D 52 54 run-hi run-lo index F7. Only the low 14 bits of the run and 7 bits of the index travel.
Tag tag(std::int64_t run, std::int64_t index);

struct Found {
    std::int64_t run = 0;
    std::int64_t index = 0;
    bool operator==(const Found&) const = default;
};

// Every tag in one received packet, in order. A tag split across packets is not found.
std::vector<Found> tags(std::span<const std::uint8_t> bytes);

struct Endpoint {
    std::string name;
    std::string device;
    bool isIAC = false;  // one of the system's inter-application buses
    bool operator==(const Endpoint&) const = default;
};

struct Path {
    Endpoint sentTo;
    Endpoint cameBackFrom;
    std::int64_t ms = 0;  // from sending to hearing it back
    bool operator==(const Path&) const = default;

    bool sameDevice() const;
    // One line describing the loop, and the likely reason on the next.
    std::string text() const;
    std::string why() const;
    // The fields of the ECHO_TEST event: sent to, came back from, "<ms> ms", same or other device.
    std::vector<std::string> fields() const;
};

// The CS12 is left out: it must neither be sent to nor listened to.
bool skip(const Endpoint& endpoint);

}  // namespace EchoTest

}  // namespace roomtrace
