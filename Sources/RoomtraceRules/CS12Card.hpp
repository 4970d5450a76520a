#pragma once

#include <optional>
#include <vector>

#include "Event.hpp"
#include "Card.hpp"
#include "RuleTimes.hpp"

namespace roomtrace {

// The one "CS12" card: the first of the controller's typical failures that applies, or that it is
// connected.
namespace CS12Card {

struct Input {
    double now = 0;
    bool cs12OnUSB = false;
    std::optional<double> logicStarted;
    // The agent's events; only CS12_TRANSPORT and CS12_PRESS_FAILED are read.
    std::vector<Event> watch;
    // ControlCore's events; only CC_ATTACH, CC_REGISTER and CC_UNREGISTER are read.
    std::vector<Event> controlCore;

    bool operator==(const Input&) const = default;
};

inline constexpr int resetStormBursts = 3;
inline constexpr double churnWindow = 120;
inline constexpr double settle = RuleTimes::settleWindow;

inline constexpr const char* title = "CS12";

Card evaluate(const Input& input);
// The same rule over events that stay in a larger list of the caller's.
Card evaluate(double now, bool cs12OnUSB, std::optional<double> logicStarted,
              const std::vector<const Event*>& watch, const std::vector<const Event*>& controlCore);

// Whether an event can change the card; callers that hold many events pass only these.
bool reads(const Event& event);

}  // namespace CS12Card

}  // namespace roomtrace
