#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Log.hpp"
#include "Platform/Platform.hpp"
#include "LoadSampler.hpp"
#include "ProcWatch.hpp"

namespace roomtrace::agent {

// The watched commands starting and ending (PROC_START, PROC_RUNNING, PROC_END) every 5 s, and the
// machine's load once a minute (LOAD), with the CS12 link rate the CS12 watch measures. The audio
// daemon's share is that of the processes of `audioDaemon` (LoadSampler::isAudioDaemon).
class ProcessLoad {
  public:
    ProcessLoad(Log& log, Runtime& runtime, const ProcessTable& processes, std::function<double()> linkRate,
                std::string audioDaemon = systemAudioDaemon);

    void setUpWatch();  // the 5 s process poll
    void setUpLoad();   // the CPU baseline and the 60 s load line
    void poll();
    void logLoad();

    // Summed CPU share per name of the processes whose executable path ends with "/" + name or equals
    // the name; names without such a process are absent.
    static std::map<std::string, double> cpuShares(const ProcessTable& processes,
                                                   const std::vector<std::string>& names);
    // Summed CPU share of the audio daemon's processes; absent when none can be read.
    static std::optional<double> audioDaemonShare(const ProcessTable& processes, std::string_view daemon);

    bool logicRunning() const;

  private:
    Log& log_;
    Runtime& runtime_;
    const ProcessTable& processes_;
    std::function<double()> linkRate_;
    std::string audioDaemon_;
    ProcWatch watch_;
    LoadSampler load_;
    std::unique_ptr<Scheduler::Timer> pollTimer_, loadTimer_;
};

}  // namespace roomtrace::agent
