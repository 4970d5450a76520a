// The overload stream's output, in chunks as the pipe delivers them: every complete line is counted
// once whatever the chunking, the unfinished line stays bounded, and the summary's first field is the
// plain count.
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzCheck.hpp"
#include "OverloadParser.hpp"
#include "Text.hpp"

using namespace roomtrace;

namespace {

// Feeds the text in chunks whose sizes come from `cuts`, and returns the summary.
std::optional<std::vector<std::string>> summary(std::string_view text, std::string_view cuts) {
    OverloadParser parser;
    std::string partial;
    std::size_t at = 0, cut = 0;
    while (at < text.size()) {
        const std::size_t length =
            cuts.empty() ? text.size() : 1 + static_cast<unsigned char>(cuts[cut++ % cuts.size()]) * 64;
        for (const auto& line : OverloadParser::completeLines(partial, text.substr(at, length)))
            parser.line(line);
        at += std::min(length, text.size() - at);
        FUZZ_CHECK(partial.size() <= 4 * OverloadParser::maxPartialCharacters + 4 * 16384);
    }
    return parser.take();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte says how many bytes of chunk sizes follow; the rest is the stream's text.
    const std::size_t cutBytes = std::min<std::size_t>(data[0] % 8, size - 1);
    const std::string_view cuts(reinterpret_cast<const char*>(data + 1), cutBytes);
    const std::string text = sanitizeUtf8(
        std::string_view(reinterpret_cast<const char*>(data + 1 + cutBytes), size - 1 - cutBytes));

    const auto whole = summary(text, {});
    const auto chunked = summary(text, cuts);
    // A line longer than the unfinished-line limit is cut where the chunks fall, so only shorter texts
    // must give the same summary however they are chunked.
    if (text.size() < OverloadParser::maxPartialCharacters) FUZZ_CHECK(whole == chunked);
    if (whole) {
        FUZZ_CHECK(whole->size() == 3);
        FUZZ_CHECK(!(*whole)[0].empty());
        for (const char c : (*whole)[0]) FUZZ_CHECK(c >= '0' && c <= '9');
    }
    return 0;
}
