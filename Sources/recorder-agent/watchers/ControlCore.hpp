#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Log.hpp"

namespace roomtrace::agent {

// Follows ControlCore's log: copies the lines that tell the CS12 link's story (CC), reports re-attach
// loops (CC_LOOP_START, CC_LOOP_END), and keeps its place in a file that ControlCore rotates or replaces,
// finding it again by content (CC_GAP when it cannot).
class ControlCoreWatch {
  public:
    static constexpr int loopAttaches = 16;
    static constexpr double loopWindow = 120;
    static constexpr double loopEndsAfter = 60;
    static constexpr double pollPeriod = 2;
    static constexpr std::uint64_t primeWindow = 65536;
    static constexpr std::uint64_t checkWindow = 16384;
    static constexpr std::uint64_t positionWindow = 4096;

    ControlCoreWatch(Log& log, Runtime& runtime, std::string path);

    // Starts at the end of the file: nothing written before the agent started is copied.
    void prime();
    // One poll, every 2 s.
    void poll();
    // Starts the 2 s polls.
    void start();

    bool fileExists() const;
    const std::string& path() const { return path_; }

    // The position in `lines` of the last line already taken, found by content.
    std::optional<std::size_t> resumeIndex(const std::vector<std::string>& lines) const;

  private:
    void take(const std::vector<std::string>& newLines, double now);
    void loopBookkeeping(double now);

    Log& log_;
    Runtime& runtime_;
    std::string path_;
    std::uint64_t end_ = 0;
    std::string lastLine_;
    std::vector<std::string> sig_;
    std::vector<double> attachTimes_;
    std::optional<double> loopStart_;
    std::int64_t loopCount_ = 0;
    std::optional<double> lastAttach_;
    std::unique_ptr<Scheduler::Timer> pollTimer_;
};

}  // namespace roomtrace::agent
