#pragma once

#include <functional>
#include <string>
#include <vector>

#include "Log.hpp"
#include "Platform/ManualEventLoop.hpp"
#include "Support/FakeAudio.hpp"
#include "Support/FakeDesktop.hpp"
#include "Support/FakeDevices.hpp"
#include "Support/FakeMidi.hpp"
#include "Support/FakeProcesses.hpp"

namespace roomtrace::agent::test {

// The lines a watcher wrote, as their parts.
struct RecordingLog : Log {
    std::vector<std::vector<std::string>> lines;
    void write(const std::vector<std::string>& parts) override { lines.push_back(parts); }
    std::vector<std::vector<std::string>> take() { return std::exchange(lines, {}); }
};

// The watchers' clock and main loop, driven by the test: `advance` moves time and runs what falls due, in
// order.
struct ManualRuntime {
    ManualEventLoop loop;
    Runtime runtime{loop};

    operator Runtime&() { return runtime; }
    double now() const { return loop.now(); }
    void advance(double seconds) { loop.advance(seconds); }
};

// The platform's fakes, shared with the other test areas.
using roomtrace::test::FakeAudio;
using roomtrace::test::FakeMidi;
using roomtrace::test::FakePower;
using roomtrace::test::FakeProcesses;
using roomtrace::test::FakeUsb;
using roomtrace::test::RecordingNotifier;

}  // namespace roomtrace::agent::test
