// Throughput of the passive MIDI loop detector on a busy studio's traffic. Goal: at least 5,000,000
// channel messages a second on one core; a MIDI 1.0 cable carries about 1,000, so the ratio column
// says how many fully loaded cables one core keeps up with.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "MIDIEcho.hpp"

using namespace roomtrace;

namespace {
constexpr double goalPerSecond = 5'000'000;
constexpr double cablePerSecond = 1'000;

struct Packet {
    std::string source;
    MidiBytes bytes;
    double offset = 0;  // seconds from the start of one pass
};

// One pass: a keyboard playing notes with running status and clock bytes mixed in, a sound module that
// sends every keyboard note back 3 ms later (a thru loop), and a controller sweeping a fader. One
// message per simulated millisecond, so the tables hold what a real minute of traffic leaves in them.
std::vector<Packet> studioPass(int messages) {
    std::vector<Packet> pass;
    for (int i = 0; i < messages; ++i) {
        const double at = i * 0.001;
        const auto note = static_cast<std::uint8_t>(36 + (i * 7) % 48);
        const auto velocity = static_cast<std::uint8_t>(1 + (i * 13) % 126);
        switch (i % 4) {
            case 0:
                pass.push_back({"Keys", {0xF8, 0x90, note, velocity}, at});
                break;
            case 1:
                pass.push_back({"Module",
                                {0x90, static_cast<std::uint8_t>(36 + ((i - 1) * 7) % 48),
                                 static_cast<std::uint8_t>(1 + ((i - 1) * 13) % 126)},
                                at});
                break;
            case 2:
                pass.push_back({"Faders", {0xB3, 7, static_cast<std::uint8_t>(i % 128)}, at});
                break;
            default:
                pass.push_back({"Keys", {0x80, note, 0x40}, at});
                break;
        }
    }
    return pass;
}

struct Messages {
    std::vector<std::pair<std::string, MidiBytes>> list;
    std::vector<double> offsets;
};

Messages split(const std::vector<Packet>& pass) {
    Messages out;
    std::uint8_t running = 0;
    for (const auto& packet : pass)
        for (auto& message : MIDIEcho::voice(packet.bytes, running)) {
            out.list.emplace_back(packet.source, std::move(message));
            out.offsets.push_back(packet.offset);
        }
    return out;
}

void report(benchmark::State& state, std::int64_t messages) {
    state.counters["msgs_per_s"] =
        benchmark::Counter(static_cast<double>(messages), benchmark::Counter::kIsRate);
}

// Adds one plain line per run: the rate, its ratio to one MIDI 1.0 cable, and the goal.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            auto rate = run.counters.find("msgs_per_s");
            if (rate == run.counters.end()) continue;
            std::printf("  %s: %.0f messages/s = %.0f x a MIDI 1.0 cable (1,000/s); goal %.0f/s: %s\n",
                        run.benchmark_name().c_str(), rate->second.value, rate->second.value / cablePerSecond,
                        goalPerSecond, rate->second.value >= goalPerSecond ? "met" : "MISSED");
        }
        std::fflush(stdout);
    }
};

void voiceAndFeed(benchmark::State& state) {
    const auto pass = studioPass(120'000);  // two simulated minutes
    EchoWatch watch;
    std::int64_t messages = 0;
    double start = 1'700'000'000.0;
    std::uint8_t running = 0;  // every packet starts with its own status, so one byte serves all sources
    for (auto _ : state) {
        for (const auto& packet : pass)
            for (const auto& message : MIDIEcho::voice(packet.bytes, running)) {
                benchmark::DoNotOptimize(watch.feed(packet.source, message, start + packet.offset));
                ++messages;
            }
        start += 120.0;
    }
    report(state, messages);
}

void feedOnly(benchmark::State& state) {
    const auto messages = split(studioPass(120'000));
    EchoWatch watch;
    std::int64_t fed = 0;
    double start = 1'700'000'000.0;
    for (auto _ : state) {
        for (std::size_t i = 0; i < messages.list.size(); ++i)
            benchmark::DoNotOptimize(
                watch.feed(messages.list[i].first, messages.list[i].second, start + messages.offsets[i]));
        fed += static_cast<std::int64_t>(messages.list.size());
        start += 120.0;
    }
    report(state, fed);
}

void voiceOnly(benchmark::State& state) {
    const auto pass = studioPass(120'000);
    MidiBytes stream;
    for (const auto& packet : pass) stream.insert(stream.end(), packet.bytes.begin(), packet.bytes.end());
    std::int64_t messages = 0;
    for (auto _ : state) {
        std::uint8_t running = 0;
        auto found = MIDIEcho::voice(stream, running);
        messages += static_cast<std::int64_t>(found.size());
        benchmark::DoNotOptimize(found);
    }
    report(state, messages);
}
}  // namespace

BENCHMARK(voiceAndFeed)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(feedOnly)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(voiceOnly)->Unit(benchmark::kMillisecond)->MinTime(0.5);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
