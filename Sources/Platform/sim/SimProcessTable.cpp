/*
 * Answers process queries from the session's current process list, so the results change as the
 * script plays. Each call looks the process up afresh, so a pid from pids may be gone by the time
 * its details are asked for.
 */
#include "Platform/sim/SimProcessTable.hpp"

namespace roomtrace {

SimProcessTable::SimProcessTable(SimStudio studio)
    : SimProcessTable(std::make_shared<SimSession>(std::move(studio))) {}

std::vector<std::int32_t> SimProcessTable::pids() const {
    std::vector<std::int32_t> pids;
    for (const auto& process : session_->processes()) pids.push_back(process.pid);
    return pids;
}

std::optional<ProcessInfo> SimProcessTable::info(std::int32_t pid) const {
    auto process = session_->process(pid);
    // The field is itself optional, so an unknown pid and a process without this detail give the
    // same empty answer.
    return process ? process->info : std::nullopt;
}

std::optional<std::string> SimProcessTable::executablePath(std::int32_t pid) const {
    auto process = session_->process(pid);
    return process ? process->path : std::nullopt;
}

std::optional<std::vector<std::string>> SimProcessTable::arguments(std::int32_t pid) const {
    auto process = session_->process(pid);
    return process ? process->arguments : std::nullopt;
}

std::optional<double> SimProcessTable::cpuShare(std::int32_t pid) const {
    auto process = session_->process(pid);
    return process ? process->cpuShare : std::nullopt;
}

}  // namespace roomtrace
