// The specs table and the remembered USB speeds: any text gives a table or nothing, a remembered memory
// survives its own stored form, and lookups never fail.
#include <cstdint>
#include <string>

#include "FuzzCheck.hpp"
#include "USBSpecs.hpp"
#include "USBSpeedCheck.hpp"

using namespace roomtrace;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    const auto specs = USBSpecs::decode(text);
    const auto memory = USBMemory::decode(text);
    for (const auto& entry : specs.entries) {
        USBDevice device;
        device.vendor = entry.vendor;
        device.product = entry.product;
        device.speed = entry.speed.value_or(-1);
        (void)specs.entry(device);
        (void)specs.rated(device, memory.value_or(USBMemory{}), 1'765'800'000);
        (void)USBSpecs::newer(entry.latestFirmware.value_or(""), entry.latestRelease.value_or(""));
    }

    if (memory) {
        const auto again = USBMemory::decode(memory->encode());
        FUZZ_CHECK(again.has_value());
        FUZZ_CHECK(*again == *memory);
    }
    return 0;
}
