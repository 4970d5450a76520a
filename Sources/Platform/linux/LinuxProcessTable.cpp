#include "Platform/linux/LinuxProcessTable.hpp"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <sstream>

#include "Platform/linux/SysFiles.hpp"

namespace roomtrace {

namespace fs = std::filesystem;

namespace {

// The fields of <pid>/stat that the table uses.
struct StatRecord {
    std::string name;
    std::int32_t parent = 0;
    std::uint64_t cpuTicks = 0;    // user + system
    std::uint64_t startTicks = 0;  // since boot
};

// "pid (name) state ppid ...": the name may hold blanks and parentheses, so the fields start after the
// last ')'. Counted from the state, ppid is field 1, utime 11, stime 12 and starttime 19.
std::optional<StatRecord> parseStat(std::string_view text) {
    auto open = text.find('('), close = text.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open)
        return std::nullopt;
    StatRecord record;
    record.name = std::string(text.substr(open + 1, close - open - 1));
    std::string_view rest = text.substr(close + 1);
    std::string_view fields[20];
    int count = 0;
    while (count < 20) {
        auto start = rest.find_first_not_of(' ');
        if (start == std::string_view::npos) break;
        rest.remove_prefix(start);
        auto end = rest.find_first_of(" \n");
        fields[count++] = rest.substr(0, end);
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end);
    }
    if (count < 20) return std::nullopt;
    auto parent = sysfiles::parseUnsigned(fields[1]);
    auto user = sysfiles::parseUnsigned(fields[11]);
    auto system = sysfiles::parseUnsigned(fields[12]);
    auto start = sysfiles::parseUnsigned(fields[19]);
    if (!parent || *parent > INT32_MAX || !user || !system || !start) return std::nullopt;
    record.parent = static_cast<std::int32_t>(*parent);
    record.cpuTicks = *user + *system;
    record.startTicks = *start;
    return record;
}

// The value of one "Key: value" line of a key table such as meminfo or stat's "btime value".
std::optional<std::uint64_t> keyedNumber(std::string_view text, std::string_view key) {
    std::size_t at = 0;
    while (at < text.size()) {
        auto end = text.find('\n', at);
        std::string_view line = text.substr(at, end == std::string_view::npos ? end : end - at);
        if (line.substr(0, key.size()) == key) {
            std::string_view value = sysfiles::trim(line.substr(key.size()));
            value = value.substr(0, value.find(' '));
            return sysfiles::parseUnsigned(value);
        }
        if (end == std::string_view::npos) break;
        at = end + 1;
    }
    return std::nullopt;
}

fs::path pidFolder(const fs::path& root, std::int32_t pid) { return root / std::to_string(pid); }

}  // namespace

LinuxProcessTable::LinuxProcessTable(fs::path root, long ticksPerSecond)
    : root_(std::move(root)),
      ticksPerSecond_(static_cast<double>(ticksPerSecond > 0 ? ticksPerSecond : ::sysconf(_SC_CLK_TCK))) {
    if (ticksPerSecond_ <= 0) ticksPerSecond_ = 100;
}

std::vector<std::int32_t> LinuxProcessTable::pids() const {
    std::vector<std::int32_t> pids;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(root_.c_str()), ::closedir);
    if (!dir) return pids;
    while (const dirent* entry = ::readdir(dir.get())) {
        auto pid = sysfiles::parseUnsigned(entry->d_name);
        if (pid && *pid > 0 && *pid <= INT32_MAX) pids.push_back(static_cast<std::int32_t>(*pid));
    }
    std::sort(pids.begin(), pids.end());
    return pids;
}

std::optional<double> LinuxProcessTable::bootTime() const {
    std::lock_guard lock(bootMutex_);
    // The boot time does not change while the system runs; a failed read is tried again next time.
    if (!bootTime_) {
        if (auto stat = sysfiles::read(root_ / "stat"))
            if (auto btime = keyedNumber(*stat, "btime ")) bootTime_ = static_cast<double>(*btime);
    }
    return bootTime_;
}

std::optional<ProcessInfo> LinuxProcessTable::info(std::int32_t pid) const {
    auto text = sysfiles::read(pidFolder(root_, pid) / "stat", 4096);
    if (!text) return std::nullopt;
    auto record = parseStat(*text);
    auto boot = bootTime();
    if (!record || !boot) return std::nullopt;
    return ProcessInfo{record->parent, *boot + static_cast<double>(record->startTicks) / ticksPerSecond_,
                       std::move(record->name)};
}

std::optional<std::string> LinuxProcessTable::executablePath(std::int32_t pid) const {
    auto path = sysfiles::readLink(pidFolder(root_, pid) / "exe");
    if (!path) {
        // Another user's executable link is closed to us, but the command line is readable: a program
        // started by its absolute path names itself there. Kernel threads have neither.
        auto args = arguments(pid);
        if (args && !args->empty() && args->front().starts_with('/')) return args->front();
        return std::nullopt;
    }
    // An executable replaced on disk (an upgrade) while it runs is still the same program.
    constexpr std::string_view deleted = " (deleted)";
    if (path->size() > deleted.size() && path->ends_with(deleted))
        path->resize(path->size() - deleted.size());
    return path;
}

std::optional<std::vector<std::string>> LinuxProcessTable::arguments(std::int32_t pid) const {
    auto block = sysfiles::read(pidFolder(root_, pid) / "cmdline");
    if (!block) return std::nullopt;
    std::vector<std::string> arguments;
    std::string_view rest = *block;
    // A process that rewrote its title pads the old argument area with NUL bytes.
    while (!rest.empty() && rest.back() == '\0') rest.remove_suffix(1);
    while (!rest.empty()) {
        auto end = rest.find('\0');
        arguments.emplace_back(rest.substr(0, end));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return arguments;
}

std::optional<double> LinuxProcessTable::cpuShare(std::int32_t pid) const {
    auto text = sysfiles::read(pidFolder(root_, pid) / "stat", 4096);
    auto uptimeText = sysfiles::read(root_ / "uptime", 256);
    if (!text || !uptimeText) return std::nullopt;
    auto record = parseStat(*text);
    auto uptime = sysfiles::parseDouble(std::string_view(*uptimeText).substr(0, uptimeText->find(' ')));
    if (!record || !uptime) return std::nullopt;
    // The uptime counts in hundredths of a second; two readings closer than that repeat the last share.
    constexpr double shortestInterval = 0.01;
    // Readings older than this belong to processes nobody asks about any more.
    constexpr double forgetAfter = 600;
    constexpr std::size_t pruneEvery = 4096;

    std::lock_guard lock(cpuMutex_);
    auto [sample, first] = cpuSamples_.try_emplace(pid);
    CpuSample& last = sample->second;
    if (!first && last.startTicks == record->startTicks && record->cpuTicks >= last.cpuTicks) {
        double interval = *uptime - last.uptime;
        if (interval < shortestInterval && interval >= 0) return last.share;
        if (interval > 0) {
            last.share =
                100.0 * static_cast<double>(record->cpuTicks - last.cpuTicks) / ticksPerSecond_ / interval;
            last.cpuTicks = record->cpuTicks;
            last.uptime = *uptime;
            return last.share;
        }
    }
    // First reading of this process (or of a new process under a reused pid): its lifetime average.
    double elapsed = *uptime - static_cast<double>(record->startTicks) / ticksPerSecond_;
    double share =
        elapsed <= 0 ? 0.0 : 100.0 * static_cast<double>(record->cpuTicks) / ticksPerSecond_ / elapsed;
    last = CpuSample{record->startTicks, record->cpuTicks, *uptime, share};
    if (++readsSincePrune_ >= pruneEvery) {
        readsSincePrune_ = 0;
        std::erase_if(cpuSamples_,
                      [&](const auto& entry) { return *uptime - entry.second.uptime > forgetAfter; });
    }
    return share;
}

// The host's states folded into the four the load figures use: waiting for I/O counts as idle, time
// spent on interrupts and taken by a hypervisor as system time.
std::optional<CpuTicks> LinuxProcessTable::cpuTicks() const {
    auto stat = sysfiles::read(root_ / "stat");
    if (!stat || stat->rfind("cpu ", 0) != 0) return std::nullopt;
    std::istringstream line(stat->substr(4, stat->find('\n') - 4));
    std::uint64_t values[8] = {};
    int count = 0;
    std::string word;
    while (count < 8 && line >> word) {
        auto value = sysfiles::parseUnsigned(word);
        if (!value) return std::nullopt;
        values[count++] = *value;
    }
    if (count < 4) return std::nullopt;
    enum { user, nice, system, idle, iowait, irq, softirq, steal };
    return CpuTicks{values[user], values[system] + values[irq] + values[softirq] + values[steal],
                    values[idle] + values[iowait], values[nice]};
}

std::optional<int> LinuxProcessTable::memoryAvailablePercent() const {
    auto meminfo = sysfiles::read(root_ / "meminfo");
    if (!meminfo) return std::nullopt;
    auto total = keyedNumber(*meminfo, "MemTotal:");
    auto available = keyedNumber(*meminfo, "MemAvailable:");
    if (!total || !available || *total == 0) return std::nullopt;
    return static_cast<int>(std::min<std::uint64_t>(100, *available * 100 / *total));
}

std::optional<double> LinuxProcessTable::loadAverage() const {
    auto text = sysfiles::read(root_ / "loadavg", 256);
    if (!text) return std::nullopt;
    std::string_view first = sysfiles::trim(*text);
    auto value = sysfiles::parseDouble(first.substr(0, first.find(' ')));
    if (!value || *value < 0) return std::nullopt;
    return value;
}

}  // namespace roomtrace
