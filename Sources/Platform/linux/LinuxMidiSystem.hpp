#pragma once

#include <memory>
#include <string>

#include "Platform/EventLoop.hpp"
#include "Platform/MidiSystem.hpp"

namespace roomtrace {

// The MIDI system over the ALSA sequencer (see linux/AlsaMidiModel.hpp for how clients and ports
// become MIDI objects). Received bytes are read on a thread of its own that polls the sequencer;
// object notifications come from the sequencer's announcements. Without a sequencer (no
// /dev/snd/seq) creating the client fails with ALSA's negative error code and everything else fails
// or reads as empty. `sequencer` is the ALSA sequencer name to open. Notifications reach the thread that
// made the client through `loop` (none without one).
class LinuxMidiSystem final : public MidiSystem {
  public:
    explicit LinuxMidiSystem(EventLoop* loop, std::string sequencer = "default");
    ~LinuxMidiSystem() override;

    int createClient(const std::string& name, NotifyHandler notify) override;

    std::vector<MidiRef> devices() const override;
    std::vector<MidiRef> entities(MidiRef device) const override;
    std::vector<MidiRef> sources() const override;
    std::vector<MidiRef> destinations() const override;
    std::optional<MidiRef> entityOf(MidiRef endpoint) const override;
    std::optional<MidiRef> deviceOf(MidiRef entity) const override;
    std::optional<MidiObjectType> typeOf(MidiRef object) const override;
    std::optional<std::string> stringProperty(MidiRef object, MidiProperty property) const override;
    std::optional<std::int64_t> integerProperty(MidiRef object, MidiProperty property) const override;

    MidiResult createInputPort(const std::string& name, ReadHandler read) override;
    MidiResult createOutputPort(const std::string& name) override;
    int connectSource(MidiRef inputPort, MidiRef source, std::uint64_t connection) override;
    int disconnectSource(MidiRef inputPort, MidiRef source) override;
    int send(MidiRef outputPort, MidiRef destination, const std::vector<std::uint8_t>& bytes) override;

    MidiResult createVirtualSource(const std::string& name) override;
    MidiResult createVirtualDestination(const std::string& name, ReadHandler read) override;
    int received(MidiRef virtualSource, const std::vector<std::uint8_t>& bytes) override;
    int disposeEndpoint(MidiRef endpoint) override;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace roomtrace
