#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// What the process table gives, as plain values: the rules that name and sample processes read these
// without seeing the table itself.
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

// A process that runs a known executable, as a listing of the whole table gives it.
struct ProcessImage {
    std::int32_t pid = 0;
    // What `executablePath` gives; never empty.
    std::string path;
    // What `info` gives as the start time.
    double startTime = 0;

    bool operator==(const ProcessImage&) const = default;
};

// One process of a listing of the whole table.
struct ProcessEntry {
    std::int32_t pid = 0;
    ProcessInfo info;
    // What `executablePath` gives; empty for a process without one.
    std::string path;
    // What `arguments` gives, for the processes the listing was asked to read them of.
    std::optional<std::vector<std::string>> arguments;

    bool operator==(const ProcessEntry&) const = default;
};

// Cumulative CPU ticks of the whole host, per state.
struct CpuTicks {
    std::uint64_t user = 0;
    std::uint64_t system = 0;
    std::uint64_t idle = 0;
    std::uint64_t nice = 0;

    bool operator==(const CpuTicks&) const = default;
};

}  // namespace roomtrace
