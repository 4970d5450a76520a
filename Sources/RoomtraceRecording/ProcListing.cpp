#include "ProcListing.hpp"

namespace roomtrace::ProcScan {

std::vector<Proc> list(const ProcessTable& table, bool full, double now) {
    auto wanted = [full](std::string_view path, std::string_view name) {
        return wantsArguments(path, name, full);
    };
    // The path listing runs every few seconds: what did not change since the last one is not read again.
    // A full listing is taken when something happened, and reads everything afresh.
    std::vector<Proc> procs;
    for (const auto& entry : table.listing(wanted, !full))
        if (auto proc = fromEntry(entry, now)) procs.push_back(std::move(*proc));
    return procs;
}

std::optional<std::string> commandLine(const ProcessTable& table, std::int32_t pid) {
    return joined(table.arguments(pid));
}

std::map<std::string, double> pcpu(const ProcessTable& table, const std::set<std::string>& names,
                                   const std::vector<Proc>& procs) {
    const auto running = runningNames(names, procs);
    std::map<std::int32_t, double> shares;
    for (const auto& [pid, name] : running)
        if (auto share = table.cpuShare(pid)) shares[pid] = *share;
    return sumShares(running, shares);
}

}  // namespace roomtrace::ProcScan
