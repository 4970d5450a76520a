#pragma once

#include <alsa/asoundlib.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace roomtrace::alsamidi {

// The bytes of one sequencer event as a MIDI message that starts with its status byte. A System
// Exclusive event gives its bytes as they are: the kernel delivers a long message as several events,
// the first starting with F0 and the last ending with F7. Empty for events that are no MIDI message
// (announcements, queue control, connection notices).
std::vector<std::uint8_t> eventBytes(const snd_seq_event_t& event);

// True when `bytes` are whole MIDI messages: every data byte follows a status byte or continues a
// channel message by running status, every System Exclusive message is closed by F7, and nothing is
// cut off at the end. Real-time bytes (F8 to FF) may stand anywhere, also inside a System Exclusive
// message.
bool wholeMessages(const std::vector<std::uint8_t>& bytes);

// Sequencer events that carry `bytes`; System Exclusive messages are split into events of at most
// `sysexChunk` bytes. The events' source, destination and timing are left for the sender to set.
// Each variable-length event points into `data`, so the value must outlive the sending.
struct EncodedEvents {
    std::vector<snd_seq_event_t> events;
    std::vector<std::vector<std::uint8_t>> data;
};
inline constexpr std::size_t defaultSysexChunk = 256;
// Absent when the bytes are not whole messages.
std::optional<EncodedEvents> encode(const std::vector<std::uint8_t>& bytes,
                                    std::size_t sysexChunk = defaultSysexChunk);

}  // namespace roomtrace::alsamidi
