// The process table read from a /proc tree written from the input: reading is deterministic, and the
// whole-table listing, remembered or not, is what asking each process one question at a time gives for
// every process the kernel does not mark as its own thread (those have no executable on a real system;
// the listing skips them without asking).
#include <cstdint>
#include <string_view>

#include "FixtureTree.hpp"
#include "FuzzCheck.hpp"
#include "Platform/linux/LinuxProcessTable.hpp"
#include "Platform/linux/SysFiles.hpp"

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

// The kernel's flags word of <pid>/stat (the seventh field after the name, fields parted by blanks, the
// last ending at a line break) has the kernel-thread bit.
bool kernelThread(const std::filesystem::path& root, std::int32_t pid) {
    const auto text = sysfiles::read(root / std::to_string(pid) / "stat", 4096);
    if (!text) return false;
    const auto close = text->rfind(')');
    if (close == std::string::npos) return false;
    std::string_view rest = std::string_view(*text).substr(close + 1);
    std::string_view field;
    for (int i = 0; i < 7; ++i) {
        const auto start = rest.find_first_not_of(' ');
        if (start == std::string_view::npos) return false;
        rest.remove_prefix(start);
        const auto end = rest.find_first_of(" \n");
        field = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
    const auto flags = sysfiles::parseUnsigned(field);
    return flags && (*flags & 0x00200000) != 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::TempFolder root;
    fuzz::writeTree(root.path(), std::string_view(reinterpret_cast<const char*>(data), size));

    const LinuxProcessTable table(root.path(), 100);
    const auto first = read(table);
    FUZZ_CHECK(first == read(LinuxProcessTable(root.path(), 100)));

    const auto listed = table.executables();
    auto asked = table.ProcessTable::executables();
    std::erase_if(asked, [&](const ProcessImage& image) { return kernelThread(root.path(), image.pid); });
    FUZZ_CHECK(listed == asked);
    // The second listing uses what the first one remembered.
    FUZZ_CHECK(table.executables() == listed);
    for (const auto& image : listed) FUZZ_CHECK(image.pid > 0 && !image.path.empty());
    return 0;
}
