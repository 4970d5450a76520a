#pragma once

#include <optional>
#include <vector>

#include "Card.hpp"
#include "Event.hpp"

namespace roomtrace {

// The live facts and the CS12 card of a past moment, rebuilt from stored events. Events after `at` may
// be passed; they are not looked at.
namespace Replay {

// When the Logic Pro running at `at` started (the earliest start of the copies still running); absent when
// Logic was closed. `watch`: the agent's events.
std::optional<double> logicStarted(double at, const std::vector<Event>& watch);

// Whether the CS12 was on USB at `at`; with no evidence it counts as attached.
bool cs12OnUSB(double at, const std::vector<Event>& watch);

// The CS12 card as it stood at `at`, from the day of events before it (any sources, in time order).
Card cs12Card(double at, const std::vector<Event>& events);

}  // namespace Replay

}  // namespace roomtrace
