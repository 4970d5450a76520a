// ControlCore's log: parsing is deterministic, and going back stops at the hours asked for (only the first
// line beyond them is kept). Times of day are not range-checked, so "[90:00:00]" may land after `now`.
#include <cstdint>
#include <string_view>

#include "FuzzCheck.hpp"
#include "Importers.hpp"
#include "Text.hpp"

using namespace roomtrace;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const LogTime calendar = LogTime::named("America/New_York");
    // 2026-03-08 12:00 local: the day of a spring-forward gap, so dating backwards crosses it.
    static const double now = calendar.fromLocal(2026, 3, 8, 12, 0, 0);
    const std::string text = sanitizeUtf8(std::string_view(reinterpret_cast<const char*>(data), size));

    const auto first = ControlCoreLog::parse(text, now, 24, calendar, true);
    FUZZ_CHECK(first == ControlCoreLog::parse(text, now, 24, calendar, true));
    int beyond = 0;
    for (const auto& event : first) {
        if (event.time < now - 24 * 3600) ++beyond;
        FUZZ_CHECK(ControlCoreLog::kindFromRaw(event.kind).has_value());
    }
    FUZZ_CHECK(beyond <= 1);
    return 0;
}
