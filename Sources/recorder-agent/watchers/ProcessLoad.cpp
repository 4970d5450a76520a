/*
 * Serves two independent timers from the process table. One hands a fresh process listing to
 * watch_ and logs the changes it reports; the other gathers ticks, memory, load average and CPU
 * shares into one reading, which load_ turns into a log line. Both callbacks capture this, so the
 * object must stay in place while the timers run.
 */
#include "watchers/ProcessLoad.hpp"

#include "Layout.hpp"
#include "ProcListing.hpp"
#include "EventKinds.hpp"

namespace roomtrace::agent {

ProcessLoad::ProcessLoad(Log& log, Runtime& runtime, const ProcessTable& processes,
                         std::function<double()> linkRate, std::string audioDaemon)
    : log_(log),
      runtime_(runtime),
      processes_(processes),
      linkRate_(std::move(linkRate)),
      audioDaemon_(std::move(audioDaemon)),
      watch_(homeFolder()) {}

void ProcessLoad::setUpWatch() {
    pollTimer_ = runtime_.every(ProcWatch::period, [this] { poll(); });
}

void ProcessLoad::setUpLoad() {
    // Primed before the timer starts, so that the first load line already has earlier ticks to
    // compare with.
    load_.prime(LoadSampler::ticks(processes_.cpuTicks()));
    loadTimer_ = runtime_.every(LoadSampler::period, [this] { logLoad(); });
}

void ProcessLoad::poll() {
    double now = runtime_.now();
    for (auto& change : watch_.look(ProcScan::list(processes_, false, now), now))
        log_.write(change.kind, std::move(change.fields));
}

// Answers from what watch_ holds, not from the process table, so a start or end since the last
// poll is not seen yet.
bool ProcessLoad::logicRunning() const {
    for (const auto& [pid, running] : watch_.watched())
        if (running.label == ProcScan::logicPro) return true;
    return false;
}

std::map<std::string, double> ProcessLoad::cpuShares(const ProcessTable& processes,
                                                     const std::vector<std::string>& names) {
    std::map<std::string, double> shares;
    for (auto pid : processes.pids()) {
        auto path = processes.executablePath(pid);
        if (!path) continue;
        for (const auto& name : names) {
            // The slash keeps a longer file name from matching: "foo" takes "/usr/bin/foo" but not
            // "/usr/bin/myfoo".
            if (*path != name && !std::string_view(*path).ends_with("/" + name)) continue;
            // A process whose share cannot be read counts as not running.
            if (auto share = processes.cpuShare(pid)) shares[name] += *share;
        }
    }
    return shares;
}

std::optional<double> ProcessLoad::audioDaemonShare(const ProcessTable& processes, std::string_view daemon) {
    std::optional<double> total;
    for (auto pid : processes.pids()) {
        auto path = processes.executablePath(pid);
        // The path is tested first with an empty name, so info() is asked only for processes that
        // pass.
        if (!path || !LoadSampler::isAudioDaemon(*path, "", daemon)) continue;
        auto info = processes.info(pid);
        if (!info || !LoadSampler::isAudioDaemon(*path, info->name, daemon)) continue;
        // The first readable share turns none into a number: 2.5 and then 1.5 give 4.0, and a lone
        // share of 0 gives 0, not none.
        if (auto share = processes.cpuShare(pid)) total = total.value_or(0) + *share;
    }
    return total;
}

void ProcessLoad::logLoad() {
    LoadSampler::Reading reading;
    reading.ticks = LoadSampler::ticks(processes_.cpuTicks());
    reading.memoryFreePercent = processes_.memoryAvailablePercent();
    reading.loadAverage = processes_.loadAverage();
    reading.shares = cpuShares(processes_, {std::string(LoadSampler::logicName)});
    if (auto share = audioDaemonShare(processes_, audioDaemon_))
        reading.shares[std::string(LoadSampler::audioDaemonName)] = *share;
    // Calling an empty std::function would throw, so a missing link rate source is logged as 0.
    reading.cs12LinkRate = linkRate_ ? linkRate_() : 0.0;
    log_.write(EventKind::load, load_.sample(reading));
}

}  // namespace roomtrace::agent
