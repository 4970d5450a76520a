/*
 * Builds the tagged message sent to each MIDI destination, finds such tags again in received
 * bytes, and words the loop that a returned tag proves. The sending and the finding side share the
 * same eight-byte layout, so a change to one must be made in the other. A path's texts follow from
 * one classification of its two ends.
 */
#include "EchoTest.hpp"

#include "CS12Device.hpp"

namespace roomtrace::EchoTest {

namespace {
constexpr std::uint8_t sysExStart = 0xF0;
constexpr std::uint8_t nonCommercial = 0x7D;
constexpr std::uint8_t letterR = 0x52;
constexpr std::uint8_t letterT = 0x54;
constexpr std::uint8_t sysExEnd = 0xF7;

enum class Kind { iac, sameDevice, other };

// The bus test comes first, so two IAC ends get the harmless wording even when they share a
// device. With only one IAC end, the device names decide.
Kind kindOf(const Path& path) {
    if (path.sentTo.isIAC && path.cameBackFrom.isIAC) return Kind::iac;
    return path.sameDevice() ? Kind::sameDevice : Kind::other;
}
}  // namespace

// Data bytes carry 7 bits, so the run is split in two: run 130 travels as 01 02. Run 16384 travels
// as 0, so a returned run can only be matched by its low 14 bits.
Tag tag(std::int64_t run, std::int64_t index) {
    return {sysExStart,
            nonCommercial,
            letterR,
            letterT,
            static_cast<std::uint8_t>((run >> 7) & 0x7F),
            static_cast<std::uint8_t>(run & 0x7F),
            static_cast<std::uint8_t>(index & 0x7F),
            sysExEnd};
}

std::vector<Found> tags(std::span<const std::uint8_t> bytes) {
    std::vector<Found> found;
    const std::size_t n = bytes.size();
    if (n < tagLength) return found;
    std::size_t i = 0;
    while (i + 7 < n) {
        // Run and index travel as data bytes: a byte with its top bit set there is a status byte, and
        // taking it for data would read another run's number (00 82 as run 130).
        if (bytes[i] == sysExStart && bytes[i + 1] == nonCommercial && bytes[i + 2] == letterR &&
            bytes[i + 3] == letterT && bytes[i + 4] < 0x80 && bytes[i + 5] < 0x80 && bytes[i + 6] < 0x80 &&
            bytes[i + 7] == sysExEnd) {
            found.push_back({(std::int64_t{bytes[i + 4]} << 7) | bytes[i + 5], bytes[i + 6]});
            // Tags cannot overlap, so the whole one is passed over. Otherwise the search moves one
            // byte, which finds a tag at any offset among other data.
            i += tagLength;
        } else {
            ++i;
        }
    }
    return found;
}

bool Path::sameDevice() const { return sentTo.device == cameBackFrom.device; }

std::string Path::text() const {
    switch (kindOf(*this)) {
        case Kind::iac:
            return sentTo.name + " loops back to itself (IAC buses always do)";
        case Kind::sameDevice:
            return sentTo.device + " sends back what it receives (" + sentTo.name + " to " +
                   cameBackFrom.name + ", " + std::to_string(ms) + " ms)";
        case Kind::other:
            break;
    }
    return "What goes to " + sentTo.name + " comes back from " + cameBackFrom.name + " (" +
           std::to_string(ms) + " ms)";
}

std::string Path::why() const {
    switch (kindOf(*this)) {
        case Kind::iac:
            return "Normal for an IAC bus. It loops only if a track records from it and plays back into it";
        case Kind::sameDevice:
            return "MIDI Thru, Soft Thru or USB Thru is on in " + sentTo.device +
                   ". With Logic's MIDI thru on, every note you send it comes straight back";
        case Kind::other:
            break;
    }
    return "A cable or thru chain links them. Notes Logic sends to " + sentTo.device +
           " reach Logic again from " + cameBackFrom.device;
}

std::vector<std::string> Path::fields() const {
    // The last field compares devices only; an IAC pair gets no value of its own here.
    return {sentTo.name, cameBackFrom.name, std::to_string(ms) + " ms",
            std::string(sameDevice() ? sameDeviceField : otherDeviceField)};
}

// Either name is enough, and the test is for the product line's word, so other Panorama models are
// skipped too.
bool skip(const Endpoint& endpoint) {
    return CS12Device::isMidiName(endpoint.device) || CS12Device::isMidiName(endpoint.name);
}

}  // namespace roomtrace::EchoTest
