#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ProcessRecords.hpp"

namespace roomtrace {

// The six fields of the LOAD event: CPU busy share since the previous sample, free memory, load average,
// the CPU shares of Logic Pro and of the audio daemon, and the CS12 link's message rate. Every source
// may be missing and then takes its own fallback form, so a sample always has six fields. The caller
// reads the system and passes the values in.
class LoadSampler {
  public:
    // Both recorders take one sample every this many seconds.
    static constexpr double period = 60;

    // CPU tick counters in the order user, system, idle, nice; empty when they could not be read.
    using Ticks = std::vector<std::uint64_t>;

    // The command names whose CPU shares the sample reports, as the fields name them. The audio daemon's
    // share is that of the system's audio server (the PipeWire server on Linux), still written
    // "coreaudiod", as stored logs and the rules read it.
    static constexpr std::string_view logicName = "Logic Pro";
    static constexpr std::string_view audioDaemonName = "coreaudiod";

    struct Reading {
        Ticks ticks;
        // Percent of memory the system counts as available.
        std::optional<int> memoryFreePercent;
        // The 1-minute load average.
        std::optional<double> loadAverage;
        // Summed CPU share in percent per command name; a name without a readable process is absent.
        std::map<std::string, double> shares;
        // Messages per second on the CS12 link; only the background agent can know it.
        std::optional<double> cs12LinkRate;
    };

    // The counters of one reading, or an empty list when there was none.
    static Ticks ticks(const std::optional<CpuTicks>& read);

    // Takes the baseline at start, so that the first sample covers the first interval.
    void prime(Ticks now) { lastTicks_ = std::move(now); }

    // The six LOAD fields; the reading's ticks become the baseline of the next sample, whatever they
    // were (after a failed read the next sample also gives "cpu ?").
    std::vector<std::string> sample(const Reading& reading);

    // How far a counter moved from `last` to `now`. A counter that went backwards wrapped: modulo 2^32
    // when both readings fit in 32 bits (counters kept in 32 bits), else modulo 2^64.
    static std::uint64_t delta(std::uint64_t last, std::uint64_t now);

    // Whether a process is the audio server `daemon`: its executable path ends with "/" + daemon (or is
    // daemon), and the kernel's name for it, when known, is daemon too (cut as the kernel cuts names): the
    // PipeWire server's executable also runs other services, such as pipewire-pulse, under their own
    // names.
    static bool isAudioDaemon(std::string_view path, std::string_view kernelName, std::string_view daemon);

    const Ticks& lastTicks() const { return lastTicks_; }

  private:
    Ticks lastTicks_;
};

}  // namespace roomtrace
