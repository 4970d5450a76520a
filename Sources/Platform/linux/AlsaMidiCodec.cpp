#include "Platform/linux/AlsaMidiCodec.hpp"

#include <memory>

namespace roomtrace::alsamidi {

namespace {

struct CoderFree {
    void operator()(snd_midi_event_t* coder) const { snd_midi_event_free(coder); }
};
using Coder = std::unique_ptr<snd_midi_event_t, CoderFree>;

Coder makeCoder(std::size_t bufferSize) {
    snd_midi_event_t* coder = nullptr;
    if (snd_midi_event_new(bufferSize, &coder) < 0) return nullptr;
    return Coder(coder);
}

// Data bytes that follow a status byte; absent for the undefined F4 and F5 (and for F0/F7, which
// the caller handles).
std::optional<int> dataLength(std::uint8_t status) {
    if (status < 0xC0) return 2;  // note off/on, poly pressure, control change
    if (status < 0xE0) return 1;  // program change, channel pressure
    if (status < 0xF0) return 2;  // pitch bend
    switch (status) {
        case 0xF1:
            return 1;  // time code quarter frame
        case 0xF2:
            return 2;  // song position
        case 0xF3:
            return 1;  // song select
        case 0xF6:
            return 0;  // tune request
        default:
            return std::nullopt;
    }
}

}  // namespace

std::vector<std::uint8_t> eventBytes(const snd_seq_event_t& event) {
    if (event.type == SND_SEQ_EVENT_SYSEX) {
        if ((event.flags & SND_SEQ_EVENT_LENGTH_MASK) != SND_SEQ_EVENT_LENGTH_VARIABLE || !event.data.ext.ptr)
            return {};
        const auto* data = static_cast<const std::uint8_t*>(event.data.ext.ptr);
        return {data, data + event.data.ext.len};
    }
    Coder coder = makeCoder(0);
    if (!coder) return {};
    // Every message carries its own status byte: a receiver may look at one event on its own.
    snd_midi_event_no_status(coder.get(), 1);
    unsigned char buffer[16];
    long length = snd_midi_event_decode(coder.get(), buffer, sizeof buffer, &event);
    if (length <= 0) return {};
    return {buffer, buffer + length};
}

bool wholeMessages(const std::vector<std::uint8_t>& bytes) {
    bool inSysex = false;
    std::uint8_t running = 0;  // the channel status that running status repeats; 0 when none
    int needed = 0;            // data bytes still missing from the current message
    for (std::uint8_t byte : bytes) {
        if (byte >= 0xF8) continue;
        if (inSysex) {
            if (byte == 0xF7)
                inSysex = false;
            else if (byte & 0x80)
                return false;  // a message cut short by the next status byte
            continue;
        }
        if (byte == 0xF0) {
            if (needed > 0) return false;
            inSysex = true;
            running = 0;
        } else if (byte == 0xF7) {
            return false;
        } else if (byte & 0x80) {
            auto length = dataLength(byte);
            if (needed > 0 || !length) return false;
            needed = *length;
            running = byte < 0xF0 ? byte : 0;
        } else if (needed > 0) {
            --needed;
        } else if (running) {
            needed = *dataLength(running) - 1;
        } else {
            return false;
        }
    }
    return !inSysex && needed == 0;
}

std::optional<EncodedEvents> encode(const std::vector<std::uint8_t>& bytes, std::size_t sysexChunk) {
    if (!wholeMessages(bytes) || sysexChunk == 0) return std::nullopt;
    Coder coder = makeCoder(sysexChunk);
    if (!coder) return std::nullopt;
    EncodedEvents result;
    std::vector<std::size_t> dataOf;  // per event: index into result.data, or npos
    std::size_t at = 0;
    while (at < bytes.size()) {
        snd_seq_event_t event{};
        long used = snd_midi_event_encode(coder.get(), bytes.data() + at,
                                          static_cast<long>(bytes.size() - at), &event);
        if (used <= 0) return std::nullopt;
        at += static_cast<std::size_t>(used);
        if (event.type == SND_SEQ_EVENT_NONE) continue;
        std::size_t dataIndex = std::size_t(-1);
        if ((event.flags & SND_SEQ_EVENT_LENGTH_MASK) == SND_SEQ_EVENT_LENGTH_VARIABLE) {
            // The coder reuses its buffer for the next piece.
            const auto* data = static_cast<const std::uint8_t*>(event.data.ext.ptr);
            dataIndex = result.data.size();
            result.data.emplace_back(data, data + event.data.ext.len);
        }
        result.events.push_back(event);
        dataOf.push_back(dataIndex);
    }
    for (std::size_t i = 0; i < result.events.size(); ++i)
        if (dataOf[i] != std::size_t(-1)) result.events[i].data.ext.ptr = result.data[dataOf[i]].data();
    return result;
}

}  // namespace roomtrace::alsamidi
