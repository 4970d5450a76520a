#include "Platform/linux/LinuxProcessTable.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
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
    std::uint64_t flags = 0;       // the kernel's flags word; 0 when it cannot be read
    std::uint64_t cpuTicks = 0;    // user + system
    std::uint64_t startTicks = 0;  // since boot
};

// "pid (name) state ppid ...": the name may hold blanks and parentheses, so the fields start after the
// last ')'. Counted from the state, ppid is field 1, flags 6, utime 11, stime 12 and starttime 19.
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
    record.flags = sysfiles::parseUnsigned(fields[6]).value_or(0);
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

// The kernel's mark of its own threads, which have no executable and no command line.
constexpr std::uint64_t kernelThreadFlag = 0x00200000;

// An executable replaced on disk (an upgrade) while it runs is still the same program.
void trimDeleted(std::string& path) {
    constexpr std::string_view deleted = " (deleted)";
    if (path.size() > deleted.size() && path.ends_with(deleted)) path.resize(path.size() - deleted.size());
}

// Whether a command line names its program by an absolute path: its first argument (what comes before
// the first NUL byte) starts with '/'. Another user's executable link is closed to us, but the command
// line is readable, and a program started by its absolute path names itself there.
bool absoluteProgram(std::string_view block) { return block.starts_with('/'); }

// "<pid>/<file>", relative to the process table's folder.
struct EntryName {
    char text[40];
    EntryName(std::int32_t pid, std::string_view file) {
        auto end = std::to_chars(text, text + 12, pid).ptr;
        *end++ = '/';
        end = std::copy(file.begin(), file.end(), end);
        *end = '\0';
    }
};

// What `executablePath` gives for the process folder `pid` of `dir`, with `scratch` to read into.
std::optional<std::string> executableAt(int dir, std::int32_t pid, std::string& scratch) {
    char link[4096];
    ssize_t got = ::readlinkat(dir, EntryName(pid, "exe").text, link, sizeof link);
    if (got > 0 && static_cast<std::size_t>(got) < sizeof link) {
        std::string path(link, static_cast<std::size_t>(got));
        trimDeleted(path);
        return path;
    }
    // Only the first argument matters, so the read stops at the NUL byte that ends it.
    if (!sysfiles::readAt(dir, EntryName(pid, "cmdline").text, scratch, 1 << 20, {'\0'})) return std::nullopt;
    std::string_view first = std::string_view(scratch).substr(0, scratch.find('\0'));
    if (!absoluteProgram(first)) return std::nullopt;
    return std::string(first);
}

// The arguments in a command-line block; NUL bytes that pad a rewritten process title are not arguments.
std::vector<std::string> splitArguments(std::string_view rest) {
    std::vector<std::string> arguments;
    while (!rest.empty() && rest.back() == '\0') rest.remove_suffix(1);
    while (!rest.empty()) {
        auto end = rest.find('\0');
        arguments.emplace_back(rest.substr(0, end));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return arguments;
}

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
        // Kernel threads have neither a link nor arguments.
        auto args = arguments(pid);
        if (args && !args->empty() && absoluteProgram(args->front())) return args->front();
        return std::nullopt;
    }
    trimDeleted(*path);
    return path;
}

std::optional<std::vector<std::string>> LinuxProcessTable::arguments(std::int32_t pid) const {
    auto block = sysfiles::read(pidFolder(root_, pid) / "cmdline");
    if (!block) return std::nullopt;
    return splitArguments(*block);
}

std::vector<ProcessImage> LinuxProcessTable::executables() const {
    std::vector<ProcessImage> list;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(root_.c_str()), ::closedir);
    if (!dir) return list;
    // The folder's inode number comes with the listing: the kernel makes a new folder for every process,
    // so a pid reused by another process shows a different one.
    std::vector<std::pair<std::int32_t, std::uint64_t>> entries;
    while (const dirent* entry = ::readdir(dir.get())) {
        auto pid = sysfiles::parseUnsigned(entry->d_name);
        if (pid && *pid > 0 && *pid <= INT32_MAX)
            entries.emplace_back(static_cast<std::int32_t>(*pid), static_cast<std::uint64_t>(entry->d_ino));
    }
    std::sort(entries.begin(), entries.end());
    auto boot = bootTime();
    if (!boot) return list;
    const int at = ::dirfd(dir.get());
    std::string scratch;

    std::lock_guard lock(knownMutex_);
    std::unordered_map<std::int32_t, Known> known;
    known.reserve(entries.size());
    for (const auto& [pid, folder] : entries) {
        Known process;
        if (auto last = known_.find(pid); last != known_.end() && last->second.folder == folder) {
            process = last->second;
        } else {
            // A process that ended since the listing, or a stat line that cannot be read, is left out
            // and not remembered.
            if (!sysfiles::readAt(at, EntryName(pid, "stat").text, scratch, 4096)) continue;
            auto record = parseStat(scratch);
            if (!record) continue;
            process = Known{folder, (record->flags & kernelThreadFlag) != 0,
                            *boot + static_cast<double>(record->startTicks) / ticksPerSecond_};
        }
        known.emplace(pid, process);
        // Most of a machine's processes are kernel threads: once known, they cost nothing more.
        if (process.kernelThread) continue;
        auto path = executableAt(at, pid, scratch);
        if (!path || path->empty()) continue;
        list.push_back({pid, std::move(*path), process.startTime});
    }
    known_ = std::move(known);
    return list;
}

namespace {

// The processes of the table's folder with the inode of each one's folder, by pid.
std::vector<std::pair<std::int32_t, std::uint64_t>> listFolders(DIR* dir) {
    std::vector<std::pair<std::int32_t, std::uint64_t>> entries;
    while (const dirent* entry = ::readdir(dir)) {
        auto pid = sysfiles::parseUnsigned(entry->d_name);
        if (pid && *pid > 0 && *pid <= INT32_MAX)
            entries.emplace_back(static_cast<std::int32_t>(*pid), static_cast<std::uint64_t>(entry->d_ino));
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

// A process younger than this may not have started its own program yet.
constexpr double youngSeconds = 2;

double wallClock() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::vector<ProcessEntry> LinuxProcessTable::listing(const ArgumentsWanted& wanted, bool reuse) const {
    std::vector<ProcessEntry> list;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(root_.c_str()), ::closedir);
    if (!dir) return list;
    const auto entries = listFolders(dir.get());
    auto boot = bootTime();
    if (!boot) return list;
    const int at = ::dirfd(dir.get());
    const double now = wallClock();
    std::string scratch;
    auto listed = [&](std::int32_t pid) {
        return std::binary_search(entries.begin(), entries.end(),
                                  std::pair<std::int32_t, std::uint64_t>{pid, 0},
                                  [](const auto& a, const auto& b) { return a.first < b.first; });
    };
    // The stat line: start, parent, name and whether it is a kernel thread; false when it cannot be read.
    auto readStat = [&](std::int32_t pid, Listed& process) {
        if (!sysfiles::readAt(at, EntryName(pid, "stat").text, scratch, 4096)) return false;
        auto record = parseStat(scratch);
        if (!record) return false;
        process.kernelThread = (record->flags & kernelThreadFlag) != 0;
        process.info =
            ProcessInfo{record->parent, *boot + static_cast<double>(record->startTicks) / ticksPerSecond_,
                        std::move(record->name)};
        return true;
    };

    std::lock_guard lock(listedMutex_);
    const unsigned listing = ++listings_;
    list.reserve(entries.size());
    for (const auto& [pid, folder] : entries) {
        auto [slot, added] = listed_.try_emplace(pid);
        Listed& process = slot->second;
        const bool known = !added && reuse && process.folder == folder;
        bool readProgram = true;
        if (known) {
            readProgram = !process.kernelThread &&
                          (process.young || (static_cast<unsigned>(pid) + listing) % checkEvery == 0);
            // A process whose parent ended has been given to another. One that ended meanwhile, or whose
            // stat line cannot be read, is left out (and forgotten below).
            if (!readProgram && process.info.parent > 0 && !listed(process.info.parent) &&
                !readStat(pid, process))
                continue;
        } else {
            process = Listed{};
            process.folder = folder;
            if (!readStat(pid, process)) continue;
            readProgram = !process.kernelThread;
        }
        if (readProgram) {
            auto path = executableAt(at, pid, scratch);
            // Another program (whose name the stat line gives), or the process is ending.
            if (known && (!path || *path != process.path) && !readStat(pid, process)) continue;
            process.path = path.value_or("");
            process.argumentsRead = false;
            process.young = now - process.info.startTime < youngSeconds;
        }
        const bool withArguments = wanted(process.path, process.info.name);
        if (withArguments && !process.argumentsRead) {
            process.arguments.reset();
            if (sysfiles::readAt(at, EntryName(pid, "cmdline").text, scratch, 1 << 20))
                process.arguments = splitArguments(scratch);
            process.argumentsRead = true;
        }
        process.seen = listing;
        list.push_back({pid, process.info, process.path, withArguments ? process.arguments : std::nullopt});
    }
    std::erase_if(listed_, [listing](const auto& entry) { return entry.second.seen != listing; });
    return list;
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
