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
    if (result.error) FUZZ_CHECK(result.items.empty() && !result.error->empty());
    for (const auto& item : result.items) FUZZ_CHECK(!item.version.empty());
    return 0;
}
