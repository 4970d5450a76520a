// The tail's saved place in the meta table: anything decodes to nothing or to a place whose own text
// decodes to the same place.
#include <cstdint>
#include <string>

#include "FuzzCheck.hpp"
#include "LogTail.hpp"

using namespace roomtrace;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto tail = LogTail::fromJson(text);
    if (!tail) return 0;
    const auto again = LogTail::fromJson(tail->toJson());
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *tail);
    return 0;
}
