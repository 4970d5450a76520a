// The simulated studio file: any text gives a studio (possibly empty), and reading it is deterministic.
#include <cstdint>
#include <string>

#include "FuzzCheck.hpp"
#include "Platform/sim/SimStudio.hpp"

using namespace roomtrace;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto studio = SimStudio::parse(text);
    FUZZ_CHECK(studio == SimStudio::parse(text));
    return 0;
}
