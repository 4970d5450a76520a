#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "Log.hpp"
#include "Platform/MidiSystem.hpp"
#include "Platform/ProcessTable.hpp"

namespace roomtrace::agent {

// Turns the MIDI system's object notifications into MIDI_ADD, MIDI_REMOVE, MIDI_ONLINE, MIDI_OFFLINE and
// MIDI_NAME lines, notes which processes started just before a program made a port (PROC_RECENT), and
// remembers every object's name and driver so that a removal can still name what went.
class MidiObjects {
  public:
    struct Described {
        std::string name;
        std::string driver;
    };
    // Called for every change line, with the name and driver it carried.
    using ChangeHandler = std::function<void(const std::string& name, const std::string& driver)>;

    MidiObjects(Log& log, Runtime& runtime, MidiSystem& midi, const ProcessTable& processes,
                ChangeHandler noteChange, std::function<void()> connectCS12);

    void notified(const MidiNotification& notification);
    // Remembers every present object; the number of objects known.
    std::size_t snapshot();
    // One MIDI_PRESENT line per device.
    void logPresent();

    Described describe(MidiRef object, MidiObjectType type) const;
    std::optional<MidiRef> deviceOf(MidiRef object, MidiObjectType type) const;
    static std::string typeName(MidiObjectType type);

  private:
    void added(MidiRef object, MidiObjectType type, const Described& described);
    std::optional<std::string> nameOf(MidiRef object) const;

    Log& log_;
    Runtime& runtime_;
    MidiSystem& midi_;
    const ProcessTable& processes_;
    ChangeHandler noteChange_;
    std::function<void()> connectCS12_;
    std::map<MidiRef, Described> names_;
    // When the last process snapshot was written; none yet at first.
    std::optional<double> lastSnapshot_;
};

}  // namespace roomtrace::agent
