#pragma once

// What the agent benchmark measures of its child processes: their CPU time, resident memory and where
// it is mapped, and the agent's log.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Support/Wait.hpp"
#include "support/RunChild.hpp"

namespace roomtrace::bench {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Child {
    std::string label;
    pid_t pid = -1;
    rusage usage{};
    int status = 0;
    bool reaped = false;
};

// Starts a benchmarked program with `environment` ("NAME=value" sets, "NAME" alone removes), nothing on
// its standard input and output, and its standard error in `errorFile` when one is named.
inline pid_t start(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                   const fs::path& errorFile) {
    return spawn(argv, {.environment = environment,
                        .input = "/dev/null",
                        .output = "/dev/null",
                        .errors = errorFile.string()});
}

// The CPU time the process has used, in seconds: the scheduler's nanosecond counts of its threads
// (/proc/<pid>/task/*/schedstat) where the kernel keeps them, else user + system time from /proc/<pid>/stat
// in clock ticks (fields 14 and 15, after the command in parentheses), which are too coarse for a quiet
// process over a minute.
inline std::optional<double> cpuSeconds(pid_t pid) {
    // Per thread: the sum over the process's threads (a thread that ended takes its share along).
    std::error_code error;
    unsigned long long ns = 0;
    bool counted = false;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream schedstat(task.path() / "schedstat");
        unsigned long long taskNs = 0;
        if (schedstat >> taskNs) ns += taskNs, counted = true;
    }
    if (counted) return static_cast<double>(ns) / 1e9;
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long user = 0, system = 0;
    for (int index = 3; fields >> field; ++index) {
        if (index == 14) user = std::stoull(field);
        if (index == 15) {
            system = std::stoull(field);
            return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
        }
    }
    return std::nullopt;
}

// A "Vm...:" figure of /proc/<pid>/status in kB.
inline long statusKB(pid_t pid, const std::string& key) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(file, line);)
        if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
    return -1;
}

// The proportional share of resident memory (shared library pages divided among the processes that map
// them), in kB.
inline long proportionalKB(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string line; std::getline(file, line);)
        if (line.rfind("Pss:", 0) == 0) return std::atol(line.c_str() + 4);
    return -1;
}

inline double megabytes(long kilobytes) { return static_cast<double>(kilobytes) * 1024 / 1e6; }

// Resident memory by what is mapped (/proc/<pid>/smaps): a file's name (a shared library, the program
// itself) or the kernel's label ([heap], [stack]); unnamed mappings (thread stacks, large allocations) are
// "[anon]". Largest first, RSS and PSS in kB.
struct Mapping {
    std::string name;
    long rss = 0, pss = 0;
};

inline std::vector<Mapping> residentByMapping(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/smaps");
    std::map<std::string, Mapping> byName;
    Mapping* current = nullptr;
    for (std::string line; std::getline(file, line);) {
        auto colon = line.find(':');
        bool header = colon == std::string::npos || line.find(' ') < colon;
        if (header) {
            std::istringstream fields(line);
            std::string range, perms, offset, device, inode, path;
            fields >> range >> perms >> offset >> device >> inode;
            std::getline(fields >> std::ws, path);
            std::string name = path.empty() ? "[anon]" : fs::path(path).filename().string();
            current = &byName[name];
            current->name = name;
        } else if (current && line.rfind("Rss:", 0) == 0) {
            current->rss += std::atol(line.c_str() + 4);
        } else if (current && line.rfind("Pss:", 0) == 0) {
            current->pss += std::atol(line.c_str() + 4);
        }
    }
    std::vector<Mapping> result;
    for (auto& [name, mapping] : byName) result.push_back(mapping);
    std::sort(result.begin(), result.end(), [](const Mapping& a, const Mapping& b) { return a.rss > b.rss; });
    return result;
}

inline bool alive(Child& child) {
    if (child.reaped) return false;
    pid_t got = ::wait4(child.pid, &child.status, WNOHANG, &child.usage);
    if (got == child.pid) child.reaped = true;
    return !child.reaped;
}

inline void stop(Child& child) {
    if (child.pid <= 0 || child.reaped) return;
    ::kill(child.pid, SIGTERM);
    test::waitUntil([&] { return !alive(child); }, 5s, [] { std::this_thread::sleep_for(100ms); });
    if (!child.reaped) {
        ::kill(child.pid, SIGKILL);
        while (::wait4(child.pid, &child.status, 0, &child.usage) < 0 && errno == EINTR) {
        }
        child.reaped = true;
    }
}

inline double lifetimeCpu(const Child& child) {
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(child.usage.ru_utime) + seconds(child.usage.ru_stime);
}

inline std::vector<std::string> logLines(const fs::path& path) {
    std::ifstream file(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    return lines;
}

// The keyword of a log line: the text between the first and second TAB.
inline std::string keyword(const std::string& line) {
    auto tab = line.find('\t');
    if (tab == std::string::npos) return "";
    auto next = line.find('\t', tab + 1);
    return line.substr(tab + 1, next == std::string::npos ? std::string::npos : next - tab - 1);
}

inline int countKeyword(const std::vector<std::string>& lines, const std::string& word) {
    int count = 0;
    for (const auto& line : lines) count += keyword(line) == word;
    return count;
}

}  // namespace roomtrace::bench
