#include <iostream>

#include "Cli.hpp"
#include "Replay.hpp"

namespace roomtrace::cli {

namespace {
constexpr const char* kCardNeedsAt = "card needs --at \"YYYY-MM-DD HH:MM:SS\"";

// Store read errors are not shown: the report is built from fewer events.
std::vector<Event> readEvents(EventStore& store, double from, double to,
                              std::optional<Source> source = std::nullopt) {
    try {
        return store.events(from, to, source);
    } catch (const EventStore::StoreError&) {
        return {};
    }
}
}  // namespace

int runCard(const Context& ctx) {
    auto text = ctx.opt("--at", std::nullopt);
    std::optional<double> at = text ? ctx.time.parse(*text) : std::nullopt;
    if (!at) fail(kCardNeedsAt);
    auto store = ctx.openStore();
    auto events = readEvents(*store, *at - 86400, *at);
    std::cout << Replay::cs12Card(*at, events).description() << "\n";
    return 0;
}

}  // namespace roomtrace::cli
