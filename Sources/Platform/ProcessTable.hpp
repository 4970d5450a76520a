#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace roomtrace {

// The kernel's record of one process as far as the logic needs it.
struct ProcessInfo {
    std::int32_t parent = 0;
    // Seconds since 1970.
    double startTime = 0;
    // The name the kernel keeps for the process (the file name it was started as, possibly cut short);
    // empty when unknown.
    std::string name;

    bool operator==(const ProcessInfo&) const = default;
};

// Cumulative CPU ticks of the whole host, per state.
struct CpuTicks {
    std::uint64_t user = 0;
    std::uint64_t system = 0;
    std::uint64_t idle = 0;
    std::uint64_t nice = 0;

    bool operator==(const CpuTicks&) const = default;
};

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

    virtual std::optional<CpuTicks> cpuTicks() const = 0;
    // The share of memory the kernel counts as available, in whole percent.
    virtual std::optional<int> memoryAvailablePercent() const = 0;
    virtual std::optional<double> loadAverage() const = 0;
};

}  // namespace roomtrace
