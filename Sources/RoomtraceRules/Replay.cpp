/*
 * Rebuilds the CS12 card of a past moment from stored events alone. cs12Card splits the events by
 * source, derives both live facts from the hub trail, and hands everything to CS12Card::evaluate.
 */
#include "Replay.hpp"

#include "CS12Card.hpp"
#include "CS12Device.hpp"
#include "EventKinds.hpp"
#include "LogicRuns.hpp"

namespace roomtrace::Replay {

namespace {

// A card is rebuilt from at most this much history.
constexpr double lookBack = 86'400;

}  // namespace

std::optional<double> logicStarted(double at, const std::vector<Event>& watch) {
    LogicRuns runs;
    for (const Event& event : watch)
        if (event.time <= at) runs.take(event);
    return runs.openSince();
}

// The last matching event in the list wins, so `watch` must be in time order: a join at 10 and a
// leave at 20 give true for `at` 15 and false for 25.
bool cs12OnUSB(double at, const std::vector<Event>& watch) {
    bool onUSB = true;
    for (const Event& event : watch) {
        if (event.time > at || !CS12Device::isUsbName(event.subject())) continue;
        if (event.kind == EventKind::present || event.kind == EventKind::join)
            onUSB = true;
        else if (event.kind == EventKind::leave)
            onUSB = false;
    }
    return onUSB;
}

Card cs12Card(double at, const std::vector<Event>& events) {
    std::vector<Event> watch, controlCore;
    for (const Event& event : events) {
        if (event.time > at || at - event.time > lookBack) continue;
        if (event.source == Source::hubTrail)
            watch.push_back(event);
        else if (event.source == Source::controlCore)
            controlCore.push_back(event);
    }
    // Braced initialisers run left to right, so both facts are read from `watch` before it is
    // moved away.
    CS12Card::Input input{at, cs12OnUSB(at, watch), logicStarted(at, watch), std::move(watch),
                          std::move(controlCore)};
    return CS12Card::evaluate(input);
}

}  // namespace roomtrace::Replay
