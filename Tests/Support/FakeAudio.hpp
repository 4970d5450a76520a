#pragma once

#include <optional>
#include <vector>

#include "Platform/AudioSystem.hpp"
#include "Platform/OverloadSource.hpp"

namespace roomtrace::test {

// Audio devices the test lists and changes; it announces a change by calling `handler`.
class FakeAudio : public AudioSystem {
  public:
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
    // The listed device to change, or null.
    AudioDeviceInfo* find(AudioDeviceId id) {
        for (auto& d : list)
            if (d.id == id) return &d;
        return nullptr;
    }
    std::optional<AudioDeviceId> defaultOutput() const override { return out; }
    std::optional<AudioDeviceId> defaultInput() const override { return in; }
    void watch(ChangeHandler h) override { handler = std::move(h); }
};

// An audio server whose reports and state the test hands out through `handlers`; `watch` gives `initial`.
class FakeOverloadSource : public OverloadSource {
  public:
    OverloadSourceState initial{true, ""};
    Handlers handlers;

    OverloadSourceState watch(Handlers h) override {
        handlers = std::move(h);
        return initial;
    }
};

}  // namespace roomtrace::test
