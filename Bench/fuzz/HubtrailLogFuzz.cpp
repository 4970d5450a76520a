// The agent's log, as lines and as a whole: parsing is deterministic, every event is one line's, and the
// fields the store writes read back the same.
#include <cstdint>
#include <string_view>

#include "FieldCodec.hpp"
#include "FuzzCheck.hpp"
#include "Importers.hpp"
#include "Text.hpp"

using namespace roomtrace;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const LogTime time = LogTime::named("Europe/Berlin");
    const std::string text = sanitizeUtf8(std::string_view(reinterpret_cast<const char*>(data), size));

    const auto first = HubtrailLog::parse(text, time, true);
    const auto second = HubtrailLog::parse(text, time, true);
    FUZZ_CHECK(first == second);

    const auto lines = HubtrailLog::sortedLines(text, time);
    FUZZ_CHECK(lines.size() == first.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto one = HubtrailLog::parseLine(lines[i].line, time);
        FUZZ_CHECK(one.has_value());
        FUZZ_CHECK(one->time == lines[i].time);
        FUZZ_CHECK(one->kind == first[i].kind && one->fields == first[i].fields);
    }
    for (const auto& event : first) {
        FUZZ_CHECK(FieldCodec::decode(FieldCodec::encode(event.fields)) == event.fields);
        for (const auto& field : event.fields) FUZZ_CHECK(field.find('\t') == std::string::npos);
    }
    return 0;
}
