#pragma once

#include "Platform/ProcessTable.hpp"
#include "Platform/sim/SimStudio.hpp"

namespace roomtrace {

// The processes and host load of a simulated studio.
class SimProcessTable final : public ProcessTable {
  public:
    explicit SimProcessTable(SimStudio studio);

    std::vector<std::int32_t> pids() const override;
    std::optional<ProcessInfo> info(std::int32_t pid) const override;
    std::optional<std::string> executablePath(std::int32_t pid) const override;
    std::optional<std::vector<std::string>> arguments(std::int32_t pid) const override;
    std::optional<double> cpuShare(std::int32_t pid) const override;

    std::optional<CpuTicks> cpuTicks() const override { return studio_.cpuTicks; }
    std::optional<int> memoryAvailablePercent() const override { return studio_.memoryAvailablePercent; }
    std::optional<double> loadAverage() const override { return studio_.loadAverage; }

  private:
    const SimProcess* find(std::int32_t pid) const;

    SimStudio studio_;
};

}  // namespace roomtrace
