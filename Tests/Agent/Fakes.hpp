#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Log.hpp"
#include "Platform/AudioSystem.hpp"
#include "Platform/MidiSystem.hpp"
#include "Platform/Notifier.hpp"
#include "Platform/ProcessTable.hpp"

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

struct FakeProcesses : ProcessTable {
    struct Proc {
        std::int32_t pid, ppid;
        double started;
        std::string path;
        std::vector<std::string> args;
        double cpu = 0;
    };
    std::vector<Proc> procs;
    const Proc* find(std::int32_t pid) const {
        for (const auto& p : procs)
            if (p.pid == pid) return &p;
        return nullptr;
    }
    std::vector<std::int32_t> pids() const override {
        std::vector<std::int32_t> ids;
        for (const auto& p : procs) ids.push_back(p.pid);
        return ids;
    }
    std::optional<ProcessInfo> info(std::int32_t pid) const override {
        auto p = find(pid);
        if (!p) return std::nullopt;
        auto slash = p->path.rfind('/');
        return ProcessInfo{p->ppid, p->started, p->path.substr(slash == std::string::npos ? 0 : slash + 1)};
    }
    std::optional<std::string> executablePath(std::int32_t pid) const override {
        auto p = find(pid);
        return p ? std::optional(p->path) : std::nullopt;
    }
    std::optional<std::vector<std::string>> arguments(std::int32_t pid) const override {
        auto p = find(pid);
        return p ? std::optional(p->args) : std::nullopt;
    }
    std::optional<double> cpuShare(std::int32_t pid) const override {
        auto p = find(pid);
        return p ? std::optional(p->cpu) : std::nullopt;
    }
    std::optional<CpuTicks> cpuTicks() const override { return std::nullopt; }
    std::optional<int> memoryAvailablePercent() const override { return std::nullopt; }
    std::optional<double> loadAverage() const override { return std::nullopt; }
};

// A MIDI system of devices, entities and endpoints made by the test.
struct FakeMidi : MidiSystem {
    struct Object {
        MidiObjectType type;
        std::map<MidiProperty, std::string> strings;
        std::optional<std::int64_t> offline;
        MidiRef parent = 0;  // entity of an endpoint, device of an entity
    };
    std::map<MidiRef, Object> objects;
    std::vector<MidiRef> sourceList, destinationList, deviceList;
    std::map<std::string, ReadHandler> ports;
    std::map<MidiRef, std::string> portNames;
    std::vector<std::pair<MidiRef, MidiRef>> connections;
    std::vector<std::pair<MidiRef, std::vector<std::uint8_t>>> sent;
    int portStatus = 0;
    MidiRef nextRef = 100;

    MidiRef device(const std::string& name, const std::string& driver = "com.example.driver") {
        MidiRef ref = nextRef++;
        objects[ref] = {
            MidiObjectType::device, {{MidiProperty::name, name}, {MidiProperty::driverOwner, driver}}, {}, 0};
        deviceList.push_back(ref);
        return ref;
    }
    MidiRef entity(MidiRef device, const std::string& name) {
        MidiRef ref = nextRef++;
        objects[ref] = {MidiObjectType::entity, {{MidiProperty::name, name}}, {}, device};
        return ref;
    }
    MidiRef source(MidiRef entity, const std::string& name) {
        MidiRef ref = nextRef++;
        objects[ref] = {MidiObjectType::source, {{MidiProperty::name, name}}, {}, entity};
        sourceList.push_back(ref);
        return ref;
    }
    MidiRef destination(MidiRef entity, const std::string& name) {
        MidiRef ref = nextRef++;
        objects[ref] = {MidiObjectType::destination, {{MidiProperty::name, name}}, {}, entity};
        destinationList.push_back(ref);
        return ref;
    }

    int createClient(const std::string&, NotifyHandler) override { return 0; }
    std::vector<MidiRef> devices() const override { return deviceList; }
    std::vector<MidiRef> entities(MidiRef device) const override {
        std::vector<MidiRef> result;
        for (const auto& [ref, o] : objects)
            if (o.type == MidiObjectType::entity && o.parent == device) result.push_back(ref);
        return result;
    }
    std::vector<MidiRef> sources() const override { return sourceList; }
    std::vector<MidiRef> destinations() const override { return destinationList; }
    std::optional<MidiRef> entityOf(MidiRef endpoint) const override {
        auto it = objects.find(endpoint);
        if (it == objects.end() || it->second.parent == 0) return std::nullopt;
        return it->second.parent;
    }
    std::optional<MidiRef> deviceOf(MidiRef entity) const override { return entityOf(entity); }
    std::optional<MidiObjectType> typeOf(MidiRef object) const override {
        auto it = objects.find(object);
        return it == objects.end() ? std::nullopt : std::optional(it->second.type);
    }
    std::optional<std::string> stringProperty(MidiRef object, MidiProperty property) const override {
        auto it = objects.find(object);
        if (it == objects.end()) return std::nullopt;
        auto s = it->second.strings.find(property);
        return s == it->second.strings.end() ? std::nullopt : std::optional(s->second);
    }
    std::optional<std::int64_t> integerProperty(MidiRef object, MidiProperty) const override {
        auto it = objects.find(object);
        return it == objects.end() ? std::nullopt : it->second.offline;
    }
    MidiResult createInputPort(const std::string& name, ReadHandler read) override {
        if (portStatus != 0) return {portStatus, 0};
        ports[name] = std::move(read);
        MidiRef ref = nextRef++;
        portNames[ref] = name;
        return {0, ref};
    }
    MidiResult createOutputPort(const std::string&) override { return {0, nextRef++}; }
    int connectSource(MidiRef port, MidiRef source, std::uint64_t) override {
        connections.emplace_back(port, source);
        return 0;
    }
    int disconnectSource(MidiRef, MidiRef) override { return 0; }
    int send(MidiRef, MidiRef destination, const std::vector<std::uint8_t>& bytes) override {
        sent.emplace_back(destination, bytes);
        return 0;
    }
    MidiResult createVirtualSource(const std::string&) override { return {0, nextRef++}; }
    MidiResult createVirtualDestination(const std::string&, ReadHandler) override { return {0, nextRef++}; }
    int received(MidiRef, const std::vector<std::uint8_t>&) override { return 0; }
    int disposeEndpoint(MidiRef) override { return 0; }

    // Delivers bytes to a port as one packet list, from a source connected with its own reference.
    void deliver(const std::string& port, MidiRef source, std::vector<std::vector<std::uint8_t>> packets,
                 double at = 0) {
        std::vector<MidiPacket> list;
        for (auto& bytes : packets) list.push_back({std::move(bytes), at});
        ports.at(port)(list, source);
    }
};

struct FakeAudio : AudioSystem {
    std::vector<AudioDeviceInfo> list;
    std::optional<AudioDeviceId> out, in;
    ChangeHandler handler;
    std::vector<AudioDeviceId> devices() const override {
        std::vector<AudioDeviceId> ids;
        for (const auto& d : list) ids.push_back(d.id);
        return ids;
    }
    std::optional<AudioDeviceInfo> device(AudioDeviceId id) const override {
        for (const auto& d : list)
            if (d.id == id) return d;
        return std::nullopt;
    }
    AudioDeviceInfo* find(AudioDeviceId id) {
        for (auto& d : list)
            if (d.id == id) return &d;
        return nullptr;
    }
    std::optional<AudioDeviceId> defaultOutput() const override { return out; }
    std::optional<AudioDeviceId> defaultInput() const override { return in; }
    void watch(ChangeHandler h) override { handler = std::move(h); }
};

struct RecordingNotifier : Notifier {
    std::vector<std::string> texts;
    bool post(const std::string& title, const std::string& text, const std::string& sound) override {
        texts.push_back(title + "|" + text + "|" + sound);
        return true;
    }
};

}  // namespace roomtrace::agent::test
