#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "EventKinds.hpp"
#include "ProcScan.hpp"

namespace roomtrace {

// Turns successive process listings into PROC_START, PROC_RUNNING and PROC_END events for the watched
// commands (Logic Pro, builds, linking, plug-in validation and scripts). Values in, values out.
class ProcWatch {
  public:
    using Change = EventLine;

    struct Running {
        std::string label;
        // Seconds since 1970.
        double start = 0;

        bool operator==(const Running&) const = default;
    };

    // Commands are shortened with the user's home folder `home` written "~".
    // Both recorders look every this many seconds.
    static constexpr double period = 5;

    explicit ProcWatch(std::string home) : home_(std::move(home)) {}

    // One cycle over a fresh listing taken at `now` (seconds since 1970): the starts in listing order,
    // then the ends. An empty listing is a failed read and changes nothing.
    std::vector<Change> look(const std::vector<ProcScan::Proc>& procs, double now);

    const std::map<std::int32_t, Running>& watched() const { return watched_; }
    bool primed() const { return primed_; }

  private:
    struct CachedLabel {
        std::int64_t start = 0;
        std::optional<std::string> label;
    };

    const std::optional<std::string>& labelOf(const ProcScan::Proc& proc, std::int64_t nowSecs);

    std::string home_;
    std::map<std::int32_t, Running> watched_;
    std::map<std::int32_t, CachedLabel> labelCache_;
    bool primed_ = false;
};

}  // namespace roomtrace
