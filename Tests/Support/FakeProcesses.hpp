/*
 * Answers process queries from a plain vector that the test edits directly or through `add` and
 * `remove`. Lookups by pid go through `find`, which takes the first matching entry, while `pids`
 * lists every entry, duplicates included. The machine-wide figures are separate optionals,
 * returned as they stand. Nothing is locked, so edits and looks must not overlap across threads.
 */
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Platform/ProcessTable.hpp"

namespace roomtrace::test {

// A process table held in memory; the test changes it between looks. A process's kernel name is the last
// part of its path; what is not set reads as absent.
class FakeProcesses : public ProcessTable {
  public:
    struct Proc {
        std::int32_t pid = 0;
        std::int32_t ppid = 1;
        double started = 0;
        std::string path = {};
        std::vector<std::string> args = {};
        std::optional<double> cpu = std::nullopt;
    };
    // In the table's order; the same pid twice is two listings of one process.
    std::vector<Proc> procs;
    std::optional<CpuTicks> ticks;
    std::optional<int> memory;
    std::optional<double> load;

    // Appends without looking for the pid. Adding one that is already listed doubles the listing,
    // and lookups keep answering from the earlier entry; to change a process, remove it first.
    void add(std::int32_t pid, std::int32_t ppid, double started, std::string path,
             std::vector<std::string> args = {}, std::optional<double> cpu = std::nullopt) {
        procs.push_back({pid, ppid, started, std::move(path), std::move(args), cpu});
    }
    void remove(std::int32_t pid) {
        std::erase_if(procs, [pid](const Proc& p) { return p.pid == pid; });
    }

    std::vector<std::int32_t> pids() const override {
        std::vector<std::int32_t> ids;
        for (const auto& p : procs) ids.push_back(p.pid);
        return ids;
    }
    std::optional<ProcessInfo> info(std::int32_t pid) const override {
        const Proc* p = find(pid);
        if (!p) return std::nullopt;
        auto slash = p->path.rfind('/');
        // For "/usr/bin/foo" the last slash is at 8, so the name starts at 9: "foo". A path
        // without a slash is the name itself.
        return ProcessInfo{p->ppid, p->started, p->path.substr(slash == std::string::npos ? 0 : slash + 1)};
    }
    std::optional<std::string> executablePath(std::int32_t pid) const override {
        const Proc* p = find(pid);
        // Only an unknown pid gives nothing; a listed process with no path set gives an empty
        // string, and `arguments` likewise an empty list.
        return p ? std::optional(p->path) : std::nullopt;
    }
    std::optional<std::vector<std::string>> arguments(std::int32_t pid) const override {
        const Proc* p = find(pid);
        return p ? std::optional(p->args) : std::nullopt;
    }
    std::optional<double> cpuShare(std::int32_t pid) const override {
        const Proc* p = find(pid);
        return p ? p->cpu : std::nullopt;
    }
    std::optional<CpuTicks> cpuTicks() const override { return ticks; }
    std::optional<int> memoryAvailablePercent() const override { return memory; }
    std::optional<double> loadAverage() const override { return load; }

  private:
    // The pointer leads into `procs`, so it holds only until the vector next changes.
    const Proc* find(std::int32_t pid) const {
        auto it = std::find_if(procs.begin(), procs.end(), [pid](const Proc& p) { return p.pid == pid; });
        return it == procs.end() ? nullptr : &*it;
    }
};

}  // namespace roomtrace::test
