#pragma once

#include <filesystem>
#include <mutex>

#include "Platform/ProcessTable.hpp"

namespace roomtrace {

// Processes and host load as the kernel shows them under <root> (normally /proc).
class LinuxProcessTable final : public ProcessTable {
  public:
    // `ticksPerSecond` is the unit of the kernel's per-process times; 0 asks the system for it.
    explicit LinuxProcessTable(std::filesystem::path root = "/proc", long ticksPerSecond = 0);

    std::vector<std::int32_t> pids() const override;
    std::optional<ProcessInfo> info(std::int32_t pid) const override;
    std::optional<std::string> executablePath(std::int32_t pid) const override;
    std::optional<std::vector<std::string>> arguments(std::int32_t pid) const override;
    std::optional<double> cpuShare(std::int32_t pid) const override;

    std::optional<CpuTicks> cpuTicks() const override;
    std::optional<int> memoryAvailablePercent() const override;
    std::optional<double> loadAverage() const override;

  private:
    std::optional<double> bootTime() const;

    std::filesystem::path root_;
    double ticksPerSecond_;
    mutable std::mutex bootMutex_;
    mutable std::optional<double> bootTime_;
};

}  // namespace roomtrace
