#pragma once

// Fakes of the platform parts the recorder watches, and an event loop to run it in.

#define QT_NO_EMIT
#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <chrono>
#include <functional>
#include <map>

#include "Platform/Platform.hpp"
#include "Support/Wait.hpp"

namespace roomtrace::test {

// One Qt application for the test; the recorder's timers and its stream child run in its event loop.
struct QtApp {
    static inline int argc = 1;
    static inline char name[] = "roomtrace-test";
    static inline char* argv[] = {name, nullptr};
    QCoreApplication app{argc, argv};
};

// Runs the event loop for a while.
inline void spin(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Runs the event loop until `done` holds or the time is up; returns whether it held.
inline bool spinUntil(const std::function<bool()>& done, int timeoutMs = 10'000) {
    return test::waitUntil(done, std::chrono::milliseconds(timeoutMs), [] { spin(10); });
}

class FakeUsb : public UsbRegistry {
  public:
    std::vector<UsbDeviceEntry> attached;
    bool canWatch = true;
    Handlers handlers;

    std::vector<UsbDeviceEntry> devices() const override { return attached; }
    bool watch(Handlers h) override {
        if (!canWatch) return false;
        handlers = std::move(h);
        return true;
    }
};

class FakePower : public PowerEvents {
  public:
    bool ok = true;
    Handler handler;
    bool start(Handler h) override {
        handler = std::move(h);
        return ok;
    }
};

// A process table held in memory; the test changes it between looks.
class FakeProcesses : public ProcessTable {
  public:
    struct Entry {
        std::int32_t ppid = 1;
        double started = 0;
        std::string path;
        std::vector<std::string> arguments;
        std::optional<double> cpu;
    };
    std::vector<std::pair<std::int32_t, Entry>> entries;
    std::optional<CpuTicks> ticks;
    std::optional<int> memory;
    std::optional<double> load;

    void add(std::int32_t pid, std::int32_t ppid, double started, std::string path,
             std::vector<std::string> arguments = {}, std::optional<double> cpu = std::nullopt) {
        entries.push_back({pid, {ppid, started, std::move(path), std::move(arguments), cpu}});
    }
    void remove(std::int32_t pid) {
        std::erase_if(entries, [pid](const auto& entry) { return entry.first == pid; });
    }

    std::vector<std::int32_t> pids() const override {
        std::vector<std::int32_t> pids;
        for (const auto& entry : entries) pids.push_back(entry.first);
        return pids;
    }
    std::optional<ProcessInfo> info(std::int32_t pid) const override {
        const Entry* e = find(pid);
        if (!e) return std::nullopt;
        return ProcessInfo{e->ppid, e->started, e->path.substr(e->path.rfind('/') + 1)};
    }
    std::optional<std::string> executablePath(std::int32_t pid) const override {
        const Entry* e = find(pid);
        return e ? std::optional(e->path) : std::nullopt;
    }
    std::optional<std::vector<std::string>> arguments(std::int32_t pid) const override {
        const Entry* e = find(pid);
        return e ? std::optional(e->arguments) : std::nullopt;
    }
    std::optional<double> cpuShare(std::int32_t pid) const override {
        const Entry* e = find(pid);
        return e ? e->cpu : std::nullopt;
    }
    std::optional<CpuTicks> cpuTicks() const override { return ticks; }
    std::optional<int> memoryAvailablePercent() const override { return memory; }
    std::optional<double> loadAverage() const override { return load; }

  private:
    const Entry* find(std::int32_t pid) const {
        for (const auto& [id, entry] : entries)
            if (id == pid) return &entry;
        return nullptr;
    }
};

}  // namespace roomtrace::test
