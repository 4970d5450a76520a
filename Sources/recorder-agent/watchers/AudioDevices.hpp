#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "Log.hpp"
#include "Platform/AudioSystem.hpp"

namespace roomtrace::agent {

// Watches the audio devices: a snapshot at start (AUDIO_PRESENT, AUDIO_DEFAULTS), then devices coming and
// going, default devices switching, sample rates, clock sources, aggregate clock masters, dying devices,
// and processor overloads summed per device every 10 s (DEVICE_OVERLOAD).
class AudioDevices {
  public:
    struct Known {
        std::string name;
        double rate = 0;
        std::string clock;
        std::string agg;
    };

    // How often the devices' overloads are summed up (DEVICE_OVERLOAD).
    static constexpr double overloadSummaryPeriod = 10;

    AudioDevices(Log& log, Runtime& runtime, AudioSystem& audio);

    // The 10 s overload summary; set up at start whether or not the snapshot runs.
    void setUp();
    void snapshot();
    void changed(const AudioChange& change);
    void overloadSummary();

    Known describe(AudioDeviceId id) const;
    std::string name(AudioDeviceId id) const;
    std::string clock(AudioDeviceId id) const;
    std::string aggClock(AudioDeviceId id) const;
    std::string aggMembers(AudioDeviceId id) const;

  private:
    void deviceList();
    void systemChanged();
    std::string defaultName(bool output) const;

    Log& log_;
    Runtime& runtime_;
    AudioSystem& audio_;
    std::map<AudioDeviceId, Known> known_;
    std::map<std::string, std::int64_t> overloads_;
    bool primed_ = false;
    std::string defaultOut_, defaultIn_;
    std::unique_ptr<Scheduler::Timer> summaryTimer_;
};

}  // namespace roomtrace::agent
