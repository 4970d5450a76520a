/*
 * Implements platform interfaces with constant answers: questions give empty lists or absent
 * values, and requests give false, a fixed status or an error with a readable reason. Only the
 * update feed holds state, so calls on the other classes need no order and leave nothing behind.
 * Handlers for later events are dropped, while the two requests that report through a handler do
 * call it: the login registration inside the call, the feed through its event loop when it has
 * one.
 */
#pragma once

// Stand-ins for areas this system has no implementation of: they report nothing and refuse every
// request with the status the interface documents for a failure.

#include "Platform/AudioSystem.hpp"
#include "Platform/EventLoop.hpp"
#include "Platform/LoginItems.hpp"
#include "Platform/MidiSystem.hpp"
#include "Platform/Notifier.hpp"
#include "Platform/PowerEvents.hpp"
#include "Platform/UpdateFeed.hpp"

namespace roomtrace {

class UnavailablePowerEvents final : public PowerEvents {
  public:
    // False is the interface's promise that no message will ever come, so the handler can be
    // dropped here.
    bool start(Handler) override { return false; }
};

class UnavailableMidiSystem final : public MidiSystem {
  public:
    // The status of every request: no MIDI system.
    static constexpr int status = -19;

    // The failure status is the caller's only sign that the notify handler was dropped and will
    // never run.
    int createClient(const std::string&, NotifyHandler) override { return status; }
    std::vector<MidiRef> devices() const override { return {}; }
    std::vector<MidiRef> entities(MidiRef) const override { return {}; }
    std::vector<MidiRef> sources() const override { return {}; }
    std::vector<MidiRef> destinations() const override { return {}; }
    // The lists above are empty, so no reference can have come from this object; whatever is
    // passed in gets the same absent answer.
    std::optional<MidiRef> entityOf(MidiRef) const override { return std::nullopt; }
    std::optional<MidiRef> deviceOf(MidiRef) const override { return std::nullopt; }
    std::optional<MidiObjectType> typeOf(MidiRef) const override { return std::nullopt; }
    std::optional<std::string> stringProperty(MidiRef, MidiProperty) const override { return std::nullopt; }
    std::optional<std::int64_t> integerProperty(MidiRef, MidiProperty) const override { return std::nullopt; }
    // The status carries the failure; the 0 beside it names no port to use.
    MidiResult createInputPort(const std::string&, ReadHandler) override { return {status, 0}; }
    MidiResult createOutputPort(const std::string&) override { return {status, 0}; }
    int connectSource(MidiRef, MidiRef, std::uint64_t) override { return status; }
    int disconnectSource(MidiRef, MidiRef) override { return status; }
    int send(MidiRef, MidiRef, const std::vector<std::uint8_t>&) override { return status; }
    MidiResult createVirtualSource(const std::string&) override { return {status, 0}; }
    MidiResult createVirtualDestination(const std::string&, ReadHandler) override { return {status, 0}; }
    int received(MidiRef, const std::vector<std::uint8_t>&) override { return status; }
    int disposeEndpoint(MidiRef) override { return status; }
};

// No audio server: an empty system whose watch never reports.
class UnavailableAudioSystem final : public AudioSystem {
  public:
    std::vector<AudioDeviceId> devices() const override { return {}; }
    std::optional<AudioDeviceInfo> device(AudioDeviceId) const override { return std::nullopt; }
    std::optional<AudioDeviceId> defaultOutput() const override { return std::nullopt; }
    std::optional<AudioDeviceId> defaultInput() const override { return std::nullopt; }
    // There is no result to return, so a caller cannot learn from this call that its handler was
    // dropped.
    void watch(ChangeHandler) override {}
};

class UnavailableLoginItems final : public LoginItems {
  public:
    static constexpr const char* reason = "Starting the agent at login is not available on this system.";

    LoginStatus status() const override { return LoginStatus::notFound; }
    // The handler runs before this call returns, on the caller's thread, so the caller must not
    // hold a lock that the handler takes.
    void registerAgent(Registered registered) override { registered(Error(reason)); }
    Result<void> unregisterAgent() override { return Error(reason); }
    LoginStatus appStatus() const override { return LoginStatus::notFound; }
    Result<void> registerApp() override { return Error(reason); }
    Result<void> unregisterApp() override { return Error(reason); }
    bool openSettings() override { return false; }
};

class UnavailableNotifier final : public Notifier {
  public:
    bool post(const std::string&, const std::string&, const std::string&) override { return false; }
};

// Answers every fetch with an error, on the calling thread's event loop.
class UnavailableUpdateFeed final : public UpdateFeed {
  public:
    static constexpr const char* reason = "Update checks are not available on this system.";

    // The answer comes through `loop` when there is one, else at once.
    explicit UnavailableUpdateFeed(EventLoop* loop) : loop_(loop) {}

    // The address is ignored and nothing is sent over the network; the handler always gets
    // `reason` as its error.
    void fetch(const std::string& address, Handler handler) override;

  private:
    // Not owned, and may be null; when set, it must outlive every call to fetch.
    EventLoop* loop_;
    // Empty until the first fetch that has a loop, then kept for the life of the feed.
    std::shared_ptr<EventLoop::Receiver> receiver_;
};

}  // namespace roomtrace
