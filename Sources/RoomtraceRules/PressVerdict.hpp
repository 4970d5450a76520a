#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "EventKinds.hpp"

namespace roomtrace {

// Controller numbers of the CS12's transport buttons (value 127 on button down).
inline constexpr std::uint8_t ccPlay = 0x31;
inline constexpr std::uint8_t ccStop = 0x30;

// The texts of a press and the two event layouts that carry them. The card and the timeline read these
// events back by their texts, so every one of them lives here.
namespace press {

inline constexpr std::string_view play = "Play";
inline constexpr std::string_view stop = "Stop";

// Outcomes of a judged press (field 2 of a five-field CS12_TRANSPORT).
inline constexpr std::string_view started = "STARTED";
inline constexpr std::string_view restarted = "restarted";
inline constexpr std::string_view stopped = "STOPPED";
inline constexpr std::string_view playLeftStopped = "Play left Logic stopped";
inline constexpr std::string_view stayedStopped = "stayed stopped";
inline constexpr std::string_view keptPlaying = "kept playing";
inline constexpr std::string_view stopStartedLogic = "Stop started Logic";

// Notes of an unjudged press (field 1 of a two-field CS12_TRANSPORT).
inline constexpr std::string_view noVirtualOut = "not checked: Logic Pro Virtual Out not present";
inline constexpr std::string_view tooSoon = "not judged: next press came too soon";
inline constexpr std::string_view noClock = "not checked: no MIDI Clock from Logic yet (Clock setting off?)";

inline constexpr std::string_view noTransportMessages = "no transport messages";
inline constexpr std::string_view fullWindow = "1.5 s window";
inline constexpr std::string_view cutWindow = "window cut by next press";

// "Play" for ccPlay, "Stop" for any other controller number.
std::string_view buttonName(std::uint8_t cc);
// The three outcomes that mean the press worked (exact, case-sensitive).
bool worked(std::string_view outcome);
// The first six transport message names joined with one blank, or the "none arrived" text.
std::string messagesText(const std::vector<std::string>& msgs);

std::vector<std::string> judgedFields(std::uint8_t cc, bool before, std::string_view outcome,
                                      const std::vector<std::string>& msgs, bool cutEarly);
std::vector<std::string> unjudgedFields(std::uint8_t cc, std::string_view note);
std::vector<std::string> failedFields(std::uint8_t cc, const std::vector<std::string>& msgs);
// The notification the agent posts when a press raised the alarm.
std::string failedNotification(std::uint8_t cc);

}  // namespace press

struct PressVerdict {
    std::string outcome;
    bool alarm = false;

    bool operator==(const PressVerdict&) const = default;
};

// Judges a CS12 button press from what Logic's MIDI clock output showed during the window after it.
// No verdict when the facts cannot support one.
std::optional<PressVerdict> pressVerdict(std::uint8_t cc, bool before, bool after, bool seen,
                                         const std::vector<std::string>& msgs, bool connected, bool cutEarly);

}  // namespace roomtrace
