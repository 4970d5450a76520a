// What comes back from MIDI ports during the loop check: every tag in a packet is found, in order, and
// nothing else is taken for one; a tag's run and index read back as sent; a path between any two named
// ends is described.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "FuzzCheck.hpp"
#include "EchoTest.hpp"

using namespace roomtrace;

namespace {

// The tags as a plain left-to-right scan finds them, a found tag's bytes not searched again.
std::vector<EchoTest::Found> scan(std::span<const std::uint8_t> bytes) {
    std::vector<EchoTest::Found> found;
    for (std::size_t i = 0; i + EchoTest::tagLength <= bytes.size();) {
        const auto candidate = EchoTest::tag((std::int64_t{bytes[i + 4]} << 7) | bytes[i + 5], bytes[i + 6]);
        if (std::equal(candidate.begin(), candidate.end(), bytes.begin() + static_cast<std::ptrdiff_t>(i))) {
            found.push_back({(std::int64_t{bytes[i + 4]} << 7) | bytes[i + 5], bytes[i + 6]});
            i += EchoTest::tagLength;
        } else {
            ++i;
        }
    }
    return found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    const auto found = EchoTest::tags(bytes);
    FUZZ_CHECK(found == scan(bytes));
    for (const auto& tag : found) {
        const auto again = EchoTest::tags(EchoTest::tag(tag.run, tag.index));
        FUZZ_CHECK(again.size() == 1 && again[0] == tag);
    }

    // The ends' names are the packet's text, cut in four.
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::size_t quarter = size / 4;
    EchoTest::Path path{{text.substr(0, quarter), text.substr(quarter, quarter), size % 2 == 0},
                        {text.substr(2 * quarter, quarter), text.substr(3 * quarter), size % 3 == 0},
                        static_cast<std::int64_t>(size)};
    FUZZ_CHECK(path.fields().size() == 4);
    FUZZ_CHECK(!path.text().empty() && !path.why().empty());
    (void)EchoTest::skip(path.sentTo);
    return 0;
}
