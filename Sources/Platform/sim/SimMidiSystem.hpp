/*
 * Passes each MIDI call on to the bus of the shared session and adds the number of this object's
 * client to calls that make, use or dispose of ports and endpoints. createClient has to come
 * first, since it obtains that number and then starts the session's script. The listing and
 * property queries carry no client number. Holding the session by shared pointer keeps it in being
 * at least until the destructor has handed the client back.
 */
#pragma once

#include <memory>

#include "Platform/MidiSystem.hpp"
#include "Platform/OutsideNames.hpp"
#include "Platform/sim/SimMidiBus.hpp"
#include "Platform/sim/SimSession.hpp"

namespace roomtrace {

// One client of a simulated studio's MIDI bus. Its ports and virtual endpoints go away with it.
class SimMidiSystem final : public MidiSystem {
  public:
    explicit SimMidiSystem(std::shared_ptr<SimSession> session) : session_(std::move(session)) {}
    ~SimMidiSystem() override {
        // The members still exist while this body runs, so the session can be reached here. With
        // client_ at 0 no client was made and there is nothing to dispose of.
        if (client_) bus().disposeClient(client_);
    }

    int createClient(const std::string& /*name*/, NotifyHandler notify) override {
        // A second client would overwrite the number of the first, which the destructor could then
        // no longer dispose of.
        if (client_) return SimMidiBus::badArgument;
        // Without an event loop the client works, but its notifications have nowhere to go.
        context_ = simContext(session_->loop());
        client_ = bus().createClient(context_, std::move(notify));
        // This comes after the client is made, so that if this call is the one that starts the
        // script, even a step at 0 seconds finds the client on the bus.
        session_->startScript();
        return 0;
    }

    std::vector<MidiRef> devices() const override { return bus().devices(); }
    std::vector<MidiRef> entities(MidiRef device) const override { return bus().entities(device); }
    std::vector<MidiRef> sources() const override { return bus().sources(); }
    std::vector<MidiRef> destinations() const override { return bus().destinations(); }
    std::optional<MidiRef> entityOf(MidiRef endpoint) const override { return bus().entityOf(endpoint); }
    std::optional<MidiRef> deviceOf(MidiRef entity) const override { return bus().deviceOf(entity); }
    std::optional<MidiObjectType> typeOf(MidiRef object) const override { return bus().typeOf(object); }
    std::optional<std::string> stringProperty(MidiRef object, MidiProperty property) const override {
        auto text = bus().stringProperty(object, property);
        // Cleans the copy held here, not the bus's own text. An absent property stays absent and
        // is not turned into an empty text.
        if (text) *text = OutsideNames::cleaned(*text);
        return text;
    }
    std::optional<std::int64_t> integerProperty(MidiRef object, MidiProperty property) const override {
        return bus().integerProperty(object, property);
    }

    MidiResult createInputPort(const std::string& /*name*/, ReadHandler read) override {
        return bus().createInputPort(client_, std::move(read));
    }
    MidiResult createOutputPort(const std::string& /*name*/) override {
        return bus().createOutputPort(client_);
    }
    int connectSource(MidiRef inputPort, MidiRef source, std::uint64_t connection) override {
        return bus().connectSource(client_, inputPort, source, connection);
    }
    int disconnectSource(MidiRef inputPort, MidiRef source) override {
        return bus().disconnectSource(client_, inputPort, source);
    }
    int send(MidiRef outputPort, MidiRef destination, const std::vector<std::uint8_t>& bytes) override {
        return bus().send(client_, outputPort, destination, bytes);
    }
    MidiResult createVirtualSource(const std::string& name) override {
        return bus().createVirtualSource(client_, name);
    }
    MidiResult createVirtualDestination(const std::string& name, ReadHandler read) override {
        return bus().createVirtualDestination(client_, name, std::move(read));
    }
    int received(MidiRef virtualSource, const std::vector<std::uint8_t>& bytes) override {
        return bus().received(client_, virtualSource, bytes);
    }
    int disposeEndpoint(MidiRef endpoint) override { return bus().disposeEndpoint(client_, endpoint); }

  private:
    SimMidiBus& bus() const { return session_->midi(); }

    std::shared_ptr<SimSession> session_;
    SimContext context_;
    // 0 stands for no client yet; both createClient and the destructor test for it.
    int client_ = 0;
};

}  // namespace roomtrace
