#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Platform/MidiSystem.hpp"
#include "Platform/ProcessTable.hpp"
#include "Result.hpp"
#include "EchoTest.hpp"

// The active loop test: every MIDI destination is sent one tagged System Exclusive message, one at a
// time, while every source is listened to; a tag heard back names a loop path and its delay.
namespace roomtrace::EchoRun {

struct Heard {
    std::uint32_t source = 0;
    std::int64_t run = 0;
    std::int64_t index = 0;
    double time = 0;
};

// What a test that ran found.
struct Findings {
    int sent = 0;
    std::vector<EchoTest::Path> paths;
};

inline constexpr int maxDestinations = 128;

// Blocks for about 0.2 s + (destinations tested + 1) x `wait`. The error says why the test did not run.
Result<Findings> run(MidiSystem& midi, const ProcessTable& processes, double wait, bool selfCheck);

// An endpoint of a device as the test names it; none for programs' ports and offline endpoints.
std::optional<EchoTest::Endpoint> endpoint(const MidiSystem& midi, MidiRef ref);

}  // namespace roomtrace::EchoRun
