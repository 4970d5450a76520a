/*
 * Formats one system reading as the text fields of a load sample. The CPU figure is the only one
 * that needs history: it compares the reading's tick counters with those kept in lastTicks_, which
 * prime or the previous sample call left there. The other fields depend on the current reading
 * alone. Each value that is absent gets a fixed fallback text, so the positions of the fields do
 * not shift.
 */
#include "LoadSampler.hpp"

#include <charconv>
#include <cmath>
#include <limits>

namespace roomtrace {

namespace {

constexpr std::size_t counters = 4;
// Must match the position of idle in the list built by LoadSampler::ticks.
constexpr std::size_t idleIndex = 2;

// Fixed-point text of a number, always with a decimal point, whatever the process's locale says.
std::string fixed(double value, int decimals) {
    char buffer[64];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
    // Reached when the text would not fit in the buffer.
    if (result.ec != std::errc()) return "?";
    return std::string(buffer, result.ptr);
}

// Gives the share of ticks not spent idle. Deltas of 30 user, 10 system, 60 idle and 0 nice give
// 100 * (100 - 60) / 100, so "cpu 40%". An empty list on either side gives "cpu ?".
std::string cpuField(const LoadSampler::Ticks& last, const LoadSampler::Ticks& now) {
    if (last.size() != counters || now.size() != counters) return "cpu ?";
    double total = 0, idle = 0;
    for (std::size_t i = 0; i < counters; ++i) {
        double d = static_cast<double>(LoadSampler::delta(last[i], now[i]));
        total += d;
        if (i == idleIndex) idle = d;
    }
    // Counters that have not moved would otherwise lead to a division by zero.
    if (!(total > 0)) return "cpu ?";
    // std::llround rounds halves away from zero.
    return "cpu " + std::to_string(std::llround(100.0 * (total - idle) / total)) + "%";
}

std::optional<double> share(const std::map<std::string, double>& shares, std::string_view name) {
    auto found = shares.find(std::string(name));
    if (found == shares.end()) return std::nullopt;
    return found->second;
}

}  // namespace

LoadSampler::Ticks LoadSampler::ticks(const std::optional<CpuTicks>& read) {
    if (!read) return {};
    return {read->user, read->system, read->idle, read->nice};
}

bool LoadSampler::isAudioDaemon(std::string_view path, std::string_view kernelName, std::string_view daemon) {
    // The kernel keeps at most 15 bytes of a process's name.
    constexpr std::size_t kernelNameBytes = 15;
    if (daemon.empty()) return false;
    // The character before the name must be a slash, so "/usr/bin/xpipewire" does not match
    // "pipewire". The size test keeps that index from running below zero.
    if (path != daemon && !(path.ends_with(daemon) && path.size() > daemon.size() &&
                            path[path.size() - daemon.size() - 1] == '/'))
        return false;
    return kernelName.empty() || kernelName == daemon.substr(0, kernelNameBytes);
}

std::uint64_t LoadSampler::delta(std::uint64_t last, std::uint64_t now) {
    constexpr std::uint64_t max32 = std::numeric_limits<std::uint32_t>::max();
    if (now >= last) return now - last;
    // `now` is smaller than `last` here, so testing `last` covers both. From 4294967290 to 5 the
    // 32-bit subtraction gives 11.
    if (last <= max32)
        return static_cast<std::uint32_t>(static_cast<std::uint32_t>(now) - static_cast<std::uint32_t>(last));
    return now - last;
}

std::vector<std::string> LoadSampler::sample(const Reading& reading) {
    std::vector<std::string> fields;
    fields.reserve(6);
    // Must run before the baseline is replaced on the next line, or the reading would be compared
    // with itself.
    fields.push_back(cpuField(lastTicks_, reading.ticks));
    lastTicks_ = reading.ticks;

    fields.push_back(
        reading.memoryFreePercent ? "mem free " + std::to_string(*reading.memoryFreePercent) + "%" : "mem ?");
    fields.push_back(reading.loadAverage ? "load " + fixed(*reading.loadAverage, 1) : "load ?");

    // A missing name and a share of zero differ: the first gives "Logic off", the second "Logic
    // 0%".
    auto logic = share(reading.shares, logicName);
    fields.push_back(logic ? "Logic " + fixed(*logic, 0) + "%" : "Logic off");
    auto daemon = share(reading.shares, audioDaemonName);
    fields.push_back(daemon ? "coreaudiod " + fixed(*daemon, 0) + "%" : "coreaudiod ?");

    fields.push_back(reading.cs12LinkRate ? "cs12 link " + fixed(*reading.cs12LinkRate, 0) + "/s"
                                          : "cs12 link ?");
    return fields;
}

}  // namespace roomtrace
