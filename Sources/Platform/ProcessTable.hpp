#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ProcessRecords.hpp"

namespace roomtrace {

// The running processes and the host's load. A process may end at any moment, so every question about
// one pid may come back absent; implementations never throw.
class ProcessTable {
  public:
    virtual ~ProcessTable() = default;

    // Every process id, in the system's order; empty when the table cannot be read.
    virtual std::vector<std::int32_t> pids() const = 0;
    virtual std::optional<ProcessInfo> info(std::int32_t pid) const = 0;
    // The absolute path of the process's executable; absent for processes without one.
    virtual std::optional<std::string> executablePath(std::int32_t pid) const = 0;
    // The argument list, the program as started first; empty when the process shows none.
    virtual std::optional<std::vector<std::string>> arguments(std::int32_t pid) const = 0;
    // The process's CPU share in percent (100 is one core busy).
    virtual std::optional<double> cpuShare(std::int32_t pid) const = 0;

    // Every positive pid of `pids()` whose executable path (not empty) and start time can both be read,
    // in that order. This is what asking `executablePath` and `info` of each gives, and what this default
    // does; an implementation may remember between listings what cannot change while a process lives.
    virtual std::vector<ProcessImage> executables() const {
        std::vector<ProcessImage> list;
        for (std::int32_t pid : pids()) {
            if (pid <= 0) continue;
            // A process that ended since the listing fails one of these reads and is left out.
            auto path = executablePath(pid);
            if (!path || path->empty()) continue;
            auto process = info(pid);
            if (!process) continue;
            list.push_back({pid, std::move(*path), process->startTime});
        }
        return list;
    }

    // Picks, from a process's executable path and kernel name, the processes whose arguments a listing
    // reads.
    using ArgumentsWanted = std::function<bool(std::string_view path, std::string_view name)>;

    // Every positive pid of `pids()` whose `info` can be read, in that order, with its path and, where
    // `wanted` picks it, its arguments: what asking the one-at-a-time questions gives, which this default
    // does. With `reuse`, an implementation may give what it read of a process in an earlier listing
    // while the process is the same one and nothing says it changed: a program a process starts in its
    // own place (exec) may then show some listings late, and a new parent after its parent ended shows
    // at once. Without `reuse` every process is read afresh.
    virtual std::vector<ProcessEntry> listing(const ArgumentsWanted& wanted, bool reuse) const {
        (void)reuse;
        std::vector<ProcessEntry> list;
        for (std::int32_t pid : pids()) {
            if (pid <= 0) continue;
            auto process = info(pid);
            if (!process) continue;
            ProcessEntry entry{pid, std::move(*process), executablePath(pid).value_or(""), std::nullopt};
            if (wanted(entry.path, entry.info.name)) entry.arguments = arguments(pid);
            list.push_back(std::move(entry));
        }
        return list;
    }

    virtual std::optional<CpuTicks> cpuTicks() const = 0;
    // The share of memory the kernel counts as available, in whole percent.
    virtual std::optional<int> memoryAvailablePercent() const = 0;
    virtual std::optional<double> loadAverage() const = 0;
};

}  // namespace roomtrace
