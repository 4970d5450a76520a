/*
 * Decides what a press of Play or Stop did in Logic and words the result. pressVerdict combines
 * the playing state before and after with the transport messages received, and gives no verdict
 * where these say too little. The functions in press turn an outcome, or the lack of one, into the
 * fields and the notification text.
 */
#include "PressVerdict.hpp"

#include <algorithm>

namespace roomtrace {

namespace press {

// Any controller number other than ccPlay is treated as Stop, here and in pressVerdict.
std::string_view buttonName(std::uint8_t cc) { return cc == ccPlay ? play : stop; }

bool worked(std::string_view outcome) {
    return outcome == started || outcome == stopped || outcome == restarted;
}

std::string messagesText(const std::vector<std::string>& msgs) {
    if (msgs.empty()) return std::string(noTransportMessages);
    std::string text;
    // Only the first six messages are shown, though the verdict looks at the whole list.
    for (std::size_t i = 0; i < msgs.size() && i < 6; ++i) {
        if (i > 0) text += ' ';
        text += msgs[i];
    }
    return text;
}

std::vector<std::string> judgedFields(std::uint8_t cc, bool before, std::string_view outcome,
                                      const std::vector<std::string>& msgs, bool cutEarly) {
    return {std::string(buttonName(cc)), before ? "was playing" : "was stopped", std::string(outcome),
            messagesText(msgs), std::string(cutEarly ? cutWindow : fullWindow)};
}

std::vector<std::string> unjudgedFields(std::uint8_t cc, std::string_view note) {
    return {std::string(buttonName(cc)), std::string(note)};
}

std::vector<std::string> failedFields(std::uint8_t cc, const std::vector<std::string>& msgs) {
    std::string button(buttonName(cc));
    return {button, "Logic open, " + button + " press changed nothing", messagesText(msgs)};
}

std::string failedNotification(std::uint8_t cc) {
    return "CS12 " + std::string(buttonName(cc)) +
           " did nothing in Logic. (If Clock is off in this project, ignore.)";
}

}  // namespace press

namespace {

// The last transport message other than a song position decides; without one the clock does.
bool endedRunning(const std::vector<std::string>& msgs, bool after) {
    // Searched from the back: Stop, SPP, Start, SPP ends with Start and counts as running. A list
    // of nothing but SPP leaves the decision to `after`.
    auto last = std::find_if(msgs.rbegin(), msgs.rend(), [](const std::string& m) { return m != "SPP"; });
    if (last == msgs.rend()) return after;
    return *last == "Start" || *last == "Continue";
}

}  // namespace

std::optional<PressVerdict> pressVerdict(std::uint8_t cc, bool before, bool after, bool seen,
                                         const std::vector<std::string>& msgs, bool connected,
                                         bool cutEarly) {
    if (!connected) return std::nullopt;
    // With no messages, `seen` false and nothing running afterwards, there is no sign to judge by.
    if (!after && !seen && msgs.empty()) return std::nullopt;
    // A window cut short may have ended before any message came, so silence in it proves nothing.
    if (cutEarly && msgs.empty()) return std::nullopt;

    bool running = endedRunning(msgs, after);
    bool isPlay = cc == ccPlay;
    std::string_view outcome;
    if (isPlay && running)
        outcome = before ? press::restarted : press::started;
    else if (isPlay)
        outcome = before ? press::playLeftStopped : press::stayedStopped;
    else if (!running)
        outcome = before ? press::stopped : press::stayedStopped;
    else
        outcome = before ? press::keptPlaying : press::stopStartedLogic;
    // A Play that ends stopped, or a Stop that ends running, changed nothing or did the opposite.
    bool wrong = isPlay != running;
    // A cut window keeps its outcome but is never flagged as wrong, since later messages could
    // still have changed the end state. In a full window, Stop pressed while playing with the
    // messages Stop, Start gives keptPlaying and is flagged.
    return PressVerdict{std::string(outcome), wrong && !cutEarly};
}

}  // namespace roomtrace
