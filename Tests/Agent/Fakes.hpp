#pragma once

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "Log.hpp"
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

// A clock and main loop driven by the test: `advance` moves time and runs what falls due, in order.
struct ManualRuntime : Runtime {
    double time = 1765800000;
    struct Timer {
        double due;
        double interval;  // 0 for a single shot
        std::function<void()> work;
    };
    std::vector<Timer> timers;
    std::vector<std::function<void()>> posted;

    double now() const override { return time; }
    void later(double seconds, std::function<void()> work) override {
        timers.push_back({time + seconds, 0, std::move(work)});
    }
    void every(double seconds, std::function<void()> work) override {
        timers.push_back({time + seconds, seconds, std::move(work)});
    }
    void post(std::function<void()> work) override { posted.push_back(std::move(work)); }

    void runPosted() {
        while (!posted.empty()) {
            auto work = std::move(posted.front());
            posted.erase(posted.begin());
            work();
        }
    }
    void advance(double seconds) {
        double end = time + seconds;
        runPosted();
        for (;;) {
            auto next = std::min_element(timers.begin(), timers.end(),
                                         [](auto& a, auto& b) { return a.due < b.due; });
            if (next == timers.end() || next->due > end) break;
            time = next->due;
            auto work = next->work;
            if (next->interval > 0)
                next->due += next->interval;
            else
                timers.erase(next);
            work();
            runPosted();
        }
        time = end;
    }
};

// The platform's fakes, shared with the other test areas.
using roomtrace::test::FakeAudio;
using roomtrace::test::FakeMidi;
using roomtrace::test::FakePower;
using roomtrace::test::FakeProcesses;
using roomtrace::test::FakeUsb;
using roomtrace::test::RecordingNotifier;

}  // namespace roomtrace::agent::test
