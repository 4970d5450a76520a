// Raw MIDI bytes from two sources into the echo watch: the splitter only gives channel voice messages,
// and the watch keeps its memory bounded whatever it is fed.
#include <cstdint>
#include <span>
#include <string>

#include "FuzzCheck.hpp"
#include "MIDIEcho.hpp"

using namespace roomtrace;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    EchoWatch watch;
    std::uint8_t running[2] = {0, 0};
    double at = 1'765'800'000;
    std::size_t i = 0;
    // Each chunk: a header byte (source, length, time step), then up to 15 bytes of MIDI.
    while (i < size) {
        const std::uint8_t header = data[i++];
        const int source = header & 1;
        const std::size_t length = std::min<std::size_t>((header >> 1) & 0x0f, size - i);
        at += (header >> 5) * 0.007;
        const auto chunk = std::span<const std::uint8_t>(data + i, length);
        i += length;
        for (const auto& message : MIDIEcho::voice(chunk, running[source])) {
            FUZZ_CHECK(!message.empty() && message.size() <= 3);
            FUZZ_CHECK(message[0] >= 0x80 && message[0] < 0xf0);
            for (const auto& finding : watch.feed(source ? "Keys" : "Logic", message, at))
                FUZZ_CHECK(!finding.fields().empty());
        }
    }
    FUZZ_CHECK(watch.total("Keys", at) >= 0);
    return 0;
}
