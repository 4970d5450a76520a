#include "ProcWatch.hpp"

#include <cmath>
#include <set>
#include <unordered_map>

#include "EventKinds.hpp"

namespace roomtrace {

const std::optional<std::string>& ProcWatch::labelOf(const ProcScan::Proc& proc, std::int64_t nowSecs) {
    const std::int64_t start = nowSecs - proc.secs;
    auto cached = labelCache_.find(proc.pid);
    // A pid reused within the same second as its previous owner's start keeps that owner's label.
    if (cached != labelCache_.end() && std::llabs(cached->second.start - start) <= 1)
        return cached->second.label;
    auto& entry = labelCache_[proc.pid];
    entry = {start, ProcScan::label(proc.cmd)};
    return entry.label;
}

std::vector<ProcWatch::Change> ProcWatch::look(const std::vector<ProcScan::Proc>& procs, double now) {
    if (procs.empty()) return {};
    const auto nowSecs = static_cast<std::int64_t>(std::trunc(now));

    std::unordered_map<std::int32_t, ProcScan::Proc> byPid;
    for (const auto& proc : procs) byPid.emplace(proc.pid, proc);  // the first entry of a pid counts
    std::erase_if(labelCache_, [&](const auto& entry) { return !byPid.contains(entry.first); });

    std::vector<Change> changes;
    std::set<std::int32_t> seen;
    for (const auto& proc : procs) {
        const auto label = labelOf(proc, nowSecs);
        if (!label) continue;
        // A watched process started by another watched process is covered by its parent (the build
        // stands for the linker it runs); Logic Pro is always reported.
        if (auto parent = byPid.find(proc.ppid); parent != byPid.end() && *label != ProcScan::logicPro)
            if (labelOf(parent->second, nowSecs)) continue;
        seen.insert(proc.pid);
        if (watched_.contains(proc.pid)) continue;
        watched_[proc.pid] = {*label, now - static_cast<double>(proc.secs)};
        std::string_view kind =
            primed_ ? EventKind::procStart
                    : (*label == ProcScan::logicPro ? EventKind::procRunning : std::string_view());
        if (kind.empty()) continue;  // already running at the first look: entered silently, still ends later
        changes.push_back({std::string(kind),
                           {*label, "pid " + std::to_string(proc.pid),
                            "by " + ProcScan::startedBy(proc, byPid), ProcScan::shorten(proc.cmd, home_)}});
    }
    for (auto it = watched_.begin(); it != watched_.end();) {
        if (seen.contains(it->first)) {
            ++it;
            continue;
        }
        auto ran = static_cast<std::int64_t>(std::trunc(now - it->second.start));
        changes.push_back(
            {std::string(EventKind::procEnd),
             {it->second.label, "pid " + std::to_string(it->first), "ran " + std::to_string(ran) + " s"}});
        it = watched_.erase(it);
    }
    primed_ = true;
    return changes;
}

}  // namespace roomtrace
