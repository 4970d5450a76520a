#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "Log.hpp"
#include "Platform/ProcessTable.hpp"
#include "PortCause.hpp"

namespace roomtrace::agent {

// Gathers MIDI port changes that come close together into one burst and, 0.15 s after its first change,
// writes who most likely caused them (MIDI_WHO), from the processes running at that moment and the
// Claude command-line sessions with the commands their shells run.
class PortChanges {
  public:
    static constexpr double burstDelay = 0.15;

    PortChanges(Log& log, Runtime& runtime, const ProcessTable& processes, std::string home);

    void noteChange(const std::string& name, const std::string& driver);
    void attributeBurst();

    // Session names by the pid of their Claude process, from the sessions folder under `home`.
    static std::map<std::int32_t, std::string> claudeSessionNames(const std::string& home);
    static bool isClaudeProc(std::string_view command);

  private:
    Log& log_;
    Runtime& runtime_;
    const ProcessTable& processes_;
    std::string home_;
    std::vector<PortCause::Change> burst_;
    bool pending_ = false;
    PortCause::Memory memory_;
};

}  // namespace roomtrace::agent
