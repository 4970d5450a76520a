// A stored event's field text, as the store reads it back from a file anyone may have written: the
// store's quick reader for its own texts answers as the full JSON reader does (a JSON array of strings
// gives its strings, anything else an empty list), and a list's own text reads back as that list.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "FieldCodec.hpp"
#include "FuzzCheck.hpp"

using namespace roomtrace;

namespace {

std::vector<std::string> reference(const std::string& text) {
    const auto json = nlohmann::json::parse(text, nullptr, false);
    std::vector<std::string> out;
    if (!json.is_array()) return out;
    for (const auto& item : json) {
        if (!item.is_string()) return {};
        out.push_back(item.get<std::string>());
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto fields = FieldCodec::decode(text);
    FUZZ_CHECK(fields == reference(text));
    const auto encoded = FieldCodec::encode(fields);
    FUZZ_CHECK(FieldCodec::decode(encoded) == fields);
    FUZZ_CHECK(reference(encoded) == fields);
    return 0;
}
