// Sequencer events as the kernel delivers them, and MIDI bytes a program sends: an event gives a message
// that starts with its status byte, bytes are encoded exactly when they are whole messages, and what the
// encoded events give back is whole messages again.
#include <alsa/asoundlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "FuzzCheck.hpp"
#include "Platform/linux/AlsaMidiCodec.hpp"

using namespace roomtrace;

namespace {

// The first bytes are the event record; a variable-length event carries the rest as its data, as the
// kernel hands it over, never more than there is.
void event(const std::uint8_t* data, std::size_t size) {
    snd_seq_event_t event{};
    std::memcpy(&event, data, std::min(size, sizeof event));
    std::vector<std::uint8_t> rest(data + std::min(size, sizeof event), data + size);
    if ((event.flags & SND_SEQ_EVENT_LENGTH_MASK) != SND_SEQ_EVENT_LENGTH_FIXED) {
        event.data.ext.ptr = rest.data();
        event.data.ext.len = std::min<unsigned>(event.data.ext.len, static_cast<unsigned>(rest.size()));
    }
    const auto bytes = alsamidi::eventBytes(event);
    if (bytes.empty() || event.type == SND_SEQ_EVENT_SYSEX) return;
    FUZZ_CHECK(bytes.size() <= 16);
    FUZZ_CHECK(bytes[0] & 0x80);
}

void bytes(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return;
    const std::size_t chunk = 1 + data[0] % 300;
    const std::vector<std::uint8_t> bytes(data + 1, data + size);
    const auto encoded = alsamidi::encode(bytes, chunk);
    FUZZ_CHECK(encoded.has_value() == alsamidi::wholeMessages(bytes));
    if (!encoded) return;
    std::vector<std::uint8_t> back;
    for (const auto& one : encoded->events) {
        const auto piece = alsamidi::eventBytes(one);
        FUZZ_CHECK(!piece.empty());
        if (one.type == SND_SEQ_EVENT_SYSEX) FUZZ_CHECK(piece.size() <= chunk);
        back.insert(back.end(), piece.begin(), piece.end());
    }
    FUZZ_CHECK(alsamidi::wholeMessages(back));
    FUZZ_CHECK(std::count(back.begin(), back.end(), 0xF0) == std::count(bytes.begin(), bytes.end(), 0xF0));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    if (data[0] & 1)
        event(data + 1, size - 1);
    else
        bytes(data + 1, size - 1);
    return 0;
}
