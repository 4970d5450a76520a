// The update feed's text: reading it is deterministic, a feed that cannot be read gives an error and no
// items, and every item offered has a version.
#include <cstdint>
#include <string_view>

#include "FuzzCheck.hpp"
#include "Platform/linux/update/LinuxUpdateFeed.hpp"

using namespace roomtrace;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view xml(reinterpret_cast<const char*>(data), size);
    const auto result = appcast::parse(xml);
    FUZZ_CHECK(result == appcast::parse(xml));
    if (!result) {
        FUZZ_CHECK(!result.error().message().empty());
        return 0;
    }
    for (const auto& item : *result) FUZZ_CHECK(!item.version.empty());
    return 0;
}
