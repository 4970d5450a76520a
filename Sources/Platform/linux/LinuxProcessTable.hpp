#pragma once

#include <filesystem>
#include <mutex>
#include <unordered_map>

#include "Platform/ProcessTable.hpp"

namespace roomtrace {

// Processes and host load as the kernel shows them under <root> (normally /proc).
class LinuxProcessTable final : public ProcessTable {
  public:
    // `ticksPerSecond` is the unit of the kernel's per-process times; 0 asks the system for it.
    explicit LinuxProcessTable(std::filesystem::path root = "/proc", long ticksPerSecond = 0);

    std::vector<std::int32_t> pids() const override;
    std::optional<ProcessInfo> info(std::int32_t pid) const override;
    // The executable's path; for a process whose link cannot be read (another user's, without root) its
    // first argument when that is an absolute path.
    std::optional<std::string> executablePath(std::int32_t pid) const override;
    // The arguments; NUL bytes that pad a rewritten process title are not arguments.
    std::optional<std::vector<std::string>> arguments(std::int32_t pid) const override;
    // The share of one core the process used since this table last read it, so that what is busy now
    // shows as busy; on the first reading of a process, its average since it started.
    std::optional<double> cpuShare(std::int32_t pid) const override;
    // The same as the one-at-a-time questions, in one pass relative to the open root folder. A process's
    // start time and whether it is a kernel thread are remembered from one listing to the next, checked
    // against the identity of its folder, which a new process under a reused pid never shares; the
    // executable is read afresh each time, as a process may have started another program since.
    std::vector<ProcessImage> executables() const override;
    // With `reuse`, a process whose folder is the one of the last listing costs nothing to list: its start,
    // parent, name, path and arguments are what that listing read. It is read again when its parent is
    // gone from the table (it then has a new one), in the listing after the one that first saw it young
    // (a new process often starts its own program at once), and every `checkEvery` listings, spread over
    // the processes, to see a program it started in its own place since.
    std::vector<ProcessEntry> listing(const ArgumentsWanted& wanted, bool reuse) const override;
    static constexpr unsigned checkEvery = 12;

    std::optional<CpuTicks> cpuTicks() const override;
    std::optional<int> memoryAvailablePercent() const override;
    std::optional<double> loadAverage() const override;

  private:
    std::optional<double> bootTime() const;

    std::filesystem::path root_;
    double ticksPerSecond_;
    mutable std::mutex bootMutex_;
    mutable std::optional<double> bootTime_;

    // The last CPU reading of each process, to measure the next one against.
    struct CpuSample {
        std::uint64_t startTicks = 0;  // tells a reused pid from the process read before
        std::uint64_t cpuTicks = 0;
        double uptime = 0;
        double share = 0;
    };
    mutable std::mutex cpuMutex_;
    mutable std::unordered_map<std::int32_t, CpuSample> cpuSamples_;
    mutable std::size_t readsSincePrune_ = 0;

    // What the last listing learned of each process that cannot change while it lives.
    struct Known {
        std::uint64_t folder = 0;  // the inode of the process's folder
        bool kernelThread = false;
        double startTime = 0;
    };
    mutable std::mutex knownMutex_;
    mutable std::unordered_map<std::int32_t, Known> known_;

    // What the last `listing` read of each process.
    struct Listed {
        std::uint64_t folder = 0;
        bool kernelThread = false;
        ProcessInfo info;
        std::string path;
        bool argumentsRead = false;
        std::optional<std::vector<std::string>> arguments;
        // Read when the process was young: read it once more.
        bool young = false;
        // The listing that last saw it.
        unsigned seen = 0;
    };
    mutable std::mutex listedMutex_;
    mutable std::unordered_map<std::int32_t, Listed> listed_;
    mutable unsigned listings_ = 0;
};

}  // namespace roomtrace
