// The process table read from a /proc tree written from the input: reading is deterministic, and the
// whole-table listing, remembered or not, is what asking each process one question at a time gives.
#include <cstdint>
#include <string_view>

#include "FixtureTree.hpp"
#include "FuzzCheck.hpp"
#include "Platform/linux/LinuxProcessTable.hpp"

using namespace roomtrace;

namespace {

struct Reading {
    std::vector<std::int32_t> pids;
    std::vector<std::optional<ProcessInfo>> infos;
    std::vector<std::optional<std::string>> paths;
    std::vector<std::optional<std::vector<std::string>>> arguments;
    std::optional<CpuTicks> ticks;
    std::optional<int> memory;
    std::optional<double> load;

    bool operator==(const Reading&) const = default;
};

Reading read(const LinuxProcessTable& table) {
    Reading reading;
    reading.pids = table.pids();
    for (const auto pid : reading.pids) {
        reading.infos.push_back(table.info(pid));
        reading.paths.push_back(table.executablePath(pid));
        reading.arguments.push_back(table.arguments(pid));
        (void)table.cpuShare(pid);
    }
    reading.ticks = table.cpuTicks();
    reading.memory = table.memoryAvailablePercent();
    // NaN never equals itself; a load that reads as NaN is compared as absent.
    if (auto load = table.loadAverage(); load && *load == *load) reading.load = load;
    return reading;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::TempFolder root;
    fuzz::writeTree(root.path(), std::string_view(reinterpret_cast<const char*>(data), size));

    const LinuxProcessTable table(root.path(), 100);
    const auto first = read(table);
    FUZZ_CHECK(first == read(LinuxProcessTable(root.path(), 100)));

    const auto listed = table.executables();
    FUZZ_CHECK(listed == table.ProcessTable::executables());
    // The second listing uses what the first one remembered.
    FUZZ_CHECK(table.executables() == listed);
    for (const auto& image : listed) FUZZ_CHECK(image.pid > 0 && !image.path.empty());
    return 0;
}
