// USB devices read from a sysfs tree written from the input: reading is deterministic, the names
// listing agrees with the entries, and a location is a well-formed one. The
// kernel's number texts are read by the same small parsers the registry uses.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "FixtureTree.hpp"
#include "FuzzCheck.hpp"
#include "Platform/linux/LinuxUsbRegistry.hpp"

using namespace roomtrace;

namespace {

// Every port group of a location is a port number (1 to 15) until the first empty group, which is where
// the path ends, or a three-group form for a port of 16 or more (0, then the number's two digits).
void checkPortsOf(std::uint32_t location) {
    bool ended = false;
    for (int group = 5; group >= 0; --group) {
        const unsigned nibble = (location >> (group * 4)) & 0xf;
        if (ended) FUZZ_CHECK(nibble == 0);
        if (nibble == 0) {
            const unsigned high = group >= 2 ? (location >> ((group - 1) * 4)) & 0xf : 0;
            const unsigned low = group >= 2 ? (location >> ((group - 2) * 4)) & 0xf : 0;
            if (group >= 2 && (high << 4 | low) >= 16) {
                group -= 2;
                continue;
            }
            ended = true;
        }
    }
}

void numberTexts(std::string_view text) {
    if (auto bcd = linuxusb::bcdFromVersion(text)) FUZZ_CHECK(*bcd >= 0 && *bcd <= 0xffff);
    if (auto code = linuxusb::speedCode(text)) FUZZ_CHECK(*code >= 0 && *code <= 5);
    if (auto ports = linuxusb::portPath(text)) {
        for (const unsigned port : *ports) FUZZ_CHECK(port >= 1 && port <= 255);
        if (auto location = linuxusb::locationId(7, *ports)) {
            FUZZ_CHECK((*location >> 24) == 7);
            checkPortsOf(*location);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    if (size < 64) numberTexts(input);

    fuzz::TempFolder root;
    fuzz::writeTree(root.path(), input);
    const LinuxUsbRegistry registry(root.path());
    const auto devices = registry.devices();
    FUZZ_CHECK(devices == LinuxUsbRegistry(root.path()).devices());

    std::multiset<std::string> named;
    for (const auto& device : devices) {
        if (device.productName) named.insert(*device.productName);
        if (device.speed) FUZZ_CHECK(*device.speed >= 0 && *device.speed <= 5);
        if (device.locationId) checkPortsOf(*device.locationId);
    }
    const auto names = registry.deviceNames();
    FUZZ_CHECK(std::multiset<std::string>(names.begin(), names.end()) == named);
    return 0;
}
