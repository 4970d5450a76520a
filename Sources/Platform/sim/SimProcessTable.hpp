#pragma once

#include <concepts>
#include <memory>

#include "Platform/ProcessTable.hpp"
#include "Platform/sim/SimSession.hpp"

namespace roomtrace {

// The processes and host load of a simulated studio, as the script has changed them so far.
class SimProcessTable final : public ProcessTable {
  public:
    // (A template, so that a braced list still chooses the constructor below.)
    template <std::convertible_to<std::shared_ptr<SimSession>> Session>
    explicit SimProcessTable(Session session) : session_(std::move(session)) {}
    // A studio without a script.
    explicit SimProcessTable(SimStudio studio);

    std::vector<std::int32_t> pids() const override;
    std::optional<ProcessInfo> info(std::int32_t pid) const override;
    std::optional<std::string> executablePath(std::int32_t pid) const override;
    std::optional<std::vector<std::string>> arguments(std::int32_t pid) const override;
    std::optional<double> cpuShare(std::int32_t pid) const override;

    std::optional<CpuTicks> cpuTicks() const override { return session_->host().cpuTicks; }
    std::optional<int> memoryAvailablePercent() const override {
        return session_->host().memoryAvailablePercent;
    }
    std::optional<double> loadAverage() const override { return session_->host().loadAverage; }

  private:
    std::shared_ptr<SimSession> session_;
};

}  // namespace roomtrace
