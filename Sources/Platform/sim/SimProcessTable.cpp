#include "Platform/sim/SimProcessTable.hpp"

namespace roomtrace {

SimProcessTable::SimProcessTable(SimStudio studio) : studio_(std::move(studio)) {}

const SimProcess* SimProcessTable::find(std::int32_t pid) const {
    for (const auto& process : studio_.processes)
        if (process.pid == pid) return &process;
    return nullptr;
}

std::vector<std::int32_t> SimProcessTable::pids() const {
    std::vector<std::int32_t> pids;
    for (const auto& process : studio_.processes) pids.push_back(process.pid);
    return pids;
}

std::optional<ProcessInfo> SimProcessTable::info(std::int32_t pid) const {
    const SimProcess* process = find(pid);
    return process ? process->info : std::nullopt;
}

std::optional<std::string> SimProcessTable::executablePath(std::int32_t pid) const {
    const SimProcess* process = find(pid);
    return process ? process->path : std::nullopt;
}

std::optional<std::vector<std::string>> SimProcessTable::arguments(std::int32_t pid) const {
    const SimProcess* process = find(pid);
    return process ? process->arguments : std::nullopt;
}

std::optional<double> SimProcessTable::cpuShare(std::int32_t pid) const {
    const SimProcess* process = find(pid);
    return process ? process->cpuShare : std::nullopt;
}

}  // namespace roomtrace
