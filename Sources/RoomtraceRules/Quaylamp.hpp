#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Event.hpp"
#include "Card.hpp"
#include "USBSpeedCheck.hpp"

namespace roomtrace {

// The status cards of the panel; their worst level shapes the menu-bar icon.
struct Quaylamp {
    // The facts that are asked of the running system rather than read from events.
    struct Live {
        double now = 0;
        bool loggerRunning = false;
        std::optional<double> logicStarted;
        bool cs12OnUSB = false;
        // The newest stored event that came from the agent's log.
        std::optional<double> lastRecorderEvent;
        // Advice for the Recorder card when the agent is not running.
        std::string recorderFix;
        // This studio always has a CS12, so its absence is itself a problem.
        bool expectsCS12 = false;

        bool operator==(const Live&) const = default;
    };

    // Drops within an hour from which a USB device counts as unstable.
    static constexpr int unstableDrops = 3;

    std::vector<Card> cards;

    bool operator==(const Quaylamp&) const = default;

    // `events`: the recent events in time order; `usb`: the current slow-link findings.
    static Quaylamp evaluate(const Live& live, const std::vector<Event>& events,
                             const std::vector<USBFinding>& usb);

    // bad above warn above ok; idle counts as ok, and no cards as ok.
    Card::Level worst() const;
};

}  // namespace roomtrace
