#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Log.hpp"
#include "Platform/MidiSystem.hpp"
#include "MIDIEcho.hpp"

namespace roomtrace::agent {

// Listens, without sending, to every device source except the CS12 and feeds their channel messages to the
// passive echo and loop detector (MIDI_ECHO, MIDI_LOOP); says how many sources it hears (LOOP_LISTEN).
class LoopListen {
  public:
    // How often sources that came since are connected.
    static constexpr double reconnectPeriod = 30;

    LoopListen(Log& log, Runtime& runtime, MidiSystem* midi, int midiStatus);

    // The "loop-listen" port and the 30 s reconnect.
    void setUp();
    void connectEcho();

    // The read handler's work, split so that tests can drive it: the MIDI-thread half turns packets into
    // messages, the main-thread half feeds them to the detector.
    std::vector<MidiBytes> split(MidiRef source, const std::vector<MidiPacket>& packets);
    void heard(MidiRef source, const std::vector<MidiBytes>& messages, double at);

  private:
    Log& log_;
    Runtime& runtime_;
    MidiSystem* midi_;
    int midiStatus_;
    MidiRef port_ = 0;
    int status_ = -1;
    std::set<MidiRef> connected_;
    std::map<MidiRef, std::string> names_;
    // Running status per source; only the MIDI thread touches it, the lock keeps it safe if the system
    // ever delivers from more than one thread.
    std::mutex runningLock_;
    std::map<MidiRef, std::uint8_t> running_;
    EchoWatch watch_;
    long listening_ = -1;
    std::unique_ptr<Scheduler::Timer> reconnectTimer_;
};

}  // namespace roomtrace::agent
