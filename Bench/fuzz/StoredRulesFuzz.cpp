// The rules that read stored events, fed events with any kinds and fields (a store file may hold
// anything, and the agent's log is written by another program): the timeline, the status cards with the
// CS12 card, a replayed moment, the parity report and an incident report's text are made without
// failing, the same each time, and the cards that are always shown keep their places.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Event.hpp"
#include "FuzzCheck.hpp"
#include "IncidentReport.hpp"
#include "Replay.hpp"
#include "CS12Card.hpp"
#include "Parity.hpp"
#include "Quaylamp.hpp"
#include "Timeline.hpp"
#include "Text.hpp"

using namespace roomtrace;

namespace {

constexpr double base = 1'765'800'000;

// One event a line: seconds after `base` (whole milliseconds), a source digit, the kind, the fields, all
// separated by tabs. Lines that do not read so are left out; the events are in time order, as the store
// gives them.
std::vector<Event> events(std::string_view text) {
    std::vector<Event> out;
    for (const auto line : cutAtLf(text)) {
        std::vector<std::string> parts;
        for (std::size_t at = 0;;) {
            const auto tab = line.find('\t', at);
            parts.emplace_back(line.substr(at, tab == std::string_view::npos ? tab : tab - at));
            if (tab == std::string_view::npos) break;
            at = tab + 1;
        }
        if (parts.size() < 3 || parts[1].size() != 1 || parts[1][0] < '0' || parts[1][0] > '3') continue;
        double offset = 0;
        const auto [end, error] = std::from_chars(parts[0].data(), parts[0].data() + parts[0].size(), offset);
        if (error != std::errc() || end != parts[0].data() + parts[0].size() ||
            !(offset > -1e7 && offset < 1e7))
            continue;
        out.emplace_back(Event::ms(base + offset), static_cast<Source>(parts[1][0] - '0'), parts[2],
                         std::vector<std::string>(parts.begin() + 3, parts.end()));
    }
    std::stable_sort(out.begin(), out.end(), [](const Event& a, const Event& b) { return a.time < b.time; });
    return out;
}

struct Outcome {
    std::vector<TimelineItem> timeline;
    Quaylamp status;
    Card replayed;
    Parity::Report parity;
    std::string parityText, incident;

    bool operator==(const Outcome&) const = default;
};

Outcome evaluate(const std::vector<Event>& list, const Quaylamp::Live& live) {
    static const LogTime local = LogTime::named("Europe/Berlin");
    Outcome outcome;
    outcome.timeline = Timeline::build(list);
    outcome.status = Quaylamp::evaluate(live, list, {});
    outcome.replayed = Replay::cs12Card(live.now - 30, list);
    outcome.parity = Parity::compare(list, base - 3600, live.now, 2, local);
    outcome.parityText = outcome.parity.text(local);
    outcome.incident = IncidentReport::text(live.now, "cs12", outcome.status, list);
    return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t flags = data[0];
    const auto list =
        events(sanitizeUtf8(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1)));

    Quaylamp::Live live;
    live.now = base + 3600;
    live.loggerRunning = flags & 1;
    live.cs12OnUSB = flags & 2;
    live.expectsCS12 = flags & 4;
    if (flags & 8) live.logicStarted = base + 60;
    if (flags & 16) live.lastRecorderEvent = base + 1800;

    const auto outcome = evaluate(list, live);
    FUZZ_CHECK(outcome == evaluate(list, live));
    // The cards shown whatever happened come first, in their order; the others follow only when needed.
    const auto always = Quaylamp::evaluate(live, {}, {}).cards;
    FUZZ_CHECK(outcome.status.cards.size() >= always.size());
    for (std::size_t i = 0; i < always.size(); ++i)
        FUZZ_CHECK(outcome.status.cards[i].title == always[i].title);
    FUZZ_CHECK(!outcome.incident.empty());
    return 0;
}
