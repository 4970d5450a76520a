#pragma once

#include <memory>
#include <string>

#include "Platform/AudioSystem.hpp"
#include "Platform/EventLoop.hpp"
#include "Platform/OverloadSource.hpp"

namespace roomtrace {

// Audio devices and overloads as PipeWire shows them (see linux/PipeWireAudioModel.hpp for the mapping),
// watched on a PipeWire thread of its own through one minimal client connection. The constructor waits
// briefly for the server's first answer, so the lists are filled when it returns. No server is an empty
// system; a server that goes away while watched empties the system (the device list and the defaults change)
// and is connected again when it comes back. `remote` is the server's socket: a name in XDG_RUNTIME_DIR or an
// absolute path; empty is PipeWire's own choice. Make, watch and destroy it on one thread. As an overload
// source it cannot watch while no server is connected, after the server went away, and while a connected
// server leaves a question unanswered for `stallSeconds` (a stopped or hung server). Changes and overloads
// reach the watching thread through `loop` (none without one).
class LinuxAudioSystem final : public AudioSystem, public OverloadSource {
  public:
    explicit LinuxAudioSystem(EventLoop* loop, std::string remote = {}, double stallSeconds = 5);
    ~LinuxAudioSystem() override;

    std::vector<AudioDeviceId> devices() const override;
    std::optional<AudioDeviceInfo> device(AudioDeviceId id) const override;
    std::optional<AudioDeviceId> defaultOutput() const override;
    std::optional<AudioDeviceId> defaultInput() const override;
    void watch(ChangeHandler handler) override;
    OverloadSourceState watch(OverloadSource::Handlers handlers) override;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace roomtrace
