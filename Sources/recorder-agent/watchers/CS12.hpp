#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Log.hpp"
#include "Platform/MidiSystem.hpp"
#include "Platform/Notifier.hpp"

namespace roomtrace::agent {

// Listens to the CS12 (button presses, its link message) and to Logic Pro's clock output, and
// judges whether Logic's transport followed each Play or Stop press. Never sends anything.
class CS12Watch {
  public:
    // `midi` is null when MIDI is switched off or its client failed (then `midiStatus` says why).
    // How often CS12 sources that came since are connected; how often the link's message rate is
    // measured; how often Logic's clock source is looked for again.
    static constexpr double reconnectPeriod = 30;
    static constexpr double linkRatePeriod = 10;
    static constexpr double clockReconnectPeriod = 5;

    CS12Watch(Log& log, Runtime& runtime, MidiSystem* midi, int midiStatus, Notifier* notifier);

    // The start-up's three steps, in their places in the start-up order.
    void setUpListening();  // the "cs12-listen" port and the 30 s reconnect
    void setUpLinkRate();   // the 10 s link-rate tick
    void setUpClock();      // the "clock-listen" port and the 5 s reconnect

    void connectCS12();
    void connectClock();
    void writeListening();

    // The CS12 link's message rate per second over the last tick; 0 until measured.
    double linkRate() const { return linkRate_; }
    void linkTick();

    // What the read handlers hand to the main thread.
    void press(MidiRef source, std::uint8_t cc);
    void linkMessage() { linkCount_.fetch_add(1, std::memory_order_relaxed); }
    void clockBatch(bool tick, const std::vector<std::string>& names);

    // The handlers' byte scanning, on the MIDI thread.
    struct Scan {
        std::vector<std::uint8_t> presses;
        int linkMessages = 0;
    };
    static Scan scanCS12(const std::vector<MidiPacket>& packets);
    struct ClockScan {
        bool tick = false;
        std::vector<std::string> names;
    };
    static ClockScan scanClock(const std::vector<MidiPacket>& packets);

  private:
    struct PressCheck {
        std::int64_t id = 0;
        std::uint8_t cc = 0;
        bool before = false;
        bool seen = false;
        std::vector<std::string> msgs;
    };

    bool clockRunning() const;
    void checkTransport(std::uint8_t cc);
    void finishPress(const PressCheck& check, const std::string& reason);
    std::set<MidiRef> currentSources() const;

    Log& log_;
    Runtime& runtime_;
    MidiSystem* midi_;
    int midiStatus_;
    Notifier* notifier_;

    MidiRef cs12Port_ = 0;
    int cs12Status_ = -1;
    std::set<MidiRef> cs12Connected_;
    std::map<MidiRef, std::string> cs12Entity_;
    std::map<std::string, double> cs12Last_;
    std::map<std::uint8_t, std::string> cs12Names_ = {{0x31, "Play"}};
    // Counted on the MIDI thread itself: the link message comes several times a second and needs no other
    // work, so it never wakes the main thread; the 10 s tick reads and resets the count.
    std::atomic<std::int64_t> linkCount_ = 0;
    double linkRate_ = 0;

    MidiRef clockPort_ = 0;
    int clockStatus_ = -1;
    std::set<MidiRef> clockConnected_;
    // When the clock last ticked and when it last stopped; none until it does.
    std::optional<double> lastClock_;
    std::optional<double> lastStop_;
    bool clockSeenThisLogic_ = false;
    std::optional<PressCheck> pending_;
    std::int64_t pressSeq_ = 0;
    std::unique_ptr<Scheduler::Timer> reconnectTimer_, linkTimer_, clockTimer_;
};

}  // namespace roomtrace::agent
