/*
 * Answers device queries by asking the shared session each time, so nothing is cached here and an
 * answer reflects the session at the moment of the call. Watching ties a handler to the session's
 * loop and then starts the script.
 */
#pragma once

#include <memory>

#include "Platform/AudioSystem.hpp"
#include "Platform/OutsideNames.hpp"
#include "Platform/sim/SimSession.hpp"

namespace roomtrace {

// The audio devices of a simulated studio, changed by its script.
class SimAudioSystem final : public AudioSystem {
  public:
    explicit SimAudioSystem(std::shared_ptr<SimSession> session) : session_(std::move(session)) {}

    std::vector<AudioDeviceId> devices() const override {
        std::vector<AudioDeviceId> ids;
        for (const auto& device : session_->audioDevices()) ids.push_back(device.id);
        return ids;
    }
    std::optional<AudioDeviceInfo> device(AudioDeviceId id) const override {
        auto info = session_->audioDevice(id);
        if (info) OutsideNames::clean(*info);
        return info;
    }
    std::optional<AudioDeviceId> defaultOutput() const override { return session_->defaultOutput(); }
    std::optional<AudioDeviceId> defaultInput() const override { return session_->defaultInput(); }

    // Only the first call has an effect; a handler passed later is dropped. The handler is
    // registered before the script is started, so it is already in place.
    void watch(ChangeHandler handler) override {
        if (watching_) return;
        watching_ = true;
        context_ = simContext(session_->loop());
        session_->watchAudio(context_, std::move(handler));
        session_->startScript();
    }

  private:
    std::shared_ptr<SimSession> session_;
    SimContext context_;
    bool watching_ = false;
};

}  // namespace roomtrace
