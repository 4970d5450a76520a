// What the PipeWire server hands over: the default metadata's JSON value, the settings' rate text, and
// the profiler's cycle records. Reading never goes beyond the record the server sent, and a rate read is
// a real one.
#include <spa/pod/pod.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzCheck.hpp"
#include "Platform/linux/PipeWireAudioModel.hpp"

using namespace roomtrace;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 3) {
        case 0:
            (void)pwaudio::defaultNodeName(text.c_str());
            break;
        case 1:
            if (auto rate = pwaudio::settingRate(text.c_str()))
                FUZZ_CHECK(*rate >= 1 && *rate <= 4294967295.0);
            break;
        default: {
            // The server's protocol checks that a record fits in the message; its body is 8-byte aligned.
            if (size - 1 < sizeof(spa_pod)) return 0;
            std::vector<std::uint64_t> buffer((size - 1 + 7) / 8);
            std::memcpy(buffer.data(), data + 1, size - 1);
            const auto* pod = reinterpret_cast<const spa_pod*>(buffer.data());
            if (SPA_POD_SIZE(pod) > size - 1) return 0;
            for (const auto& cycle : pwaudio::cyclesOf(pod))
                if (cycle.rate) FUZZ_CHECK(*cycle.rate > 0);
            break;
        }
    }
    return 0;
}
