#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Platform/EventLoop.hpp"
#include "Platform/MidiSystem.hpp"
#include "Platform/sim/SimStudio.hpp"
#include "Result.hpp"

namespace roomtrace {

// The simulated studio's MIDI system: devices, program ports, the clients of this process and what
// flows between them. Received bytes reach read handlers on the bus's own thread, after the delays a
// real system would have; object notifications reach each client on the thread that created it.
// Echoing devices send back what their destinations receive, a CS12 sends button presses and its link
// message, and the DAW's output answers Play and Stop with transport messages and clock.
class SimMidiBus {
  public:
    using Clock = std::chrono::steady_clock;

    // Failure statuses (negative, as the system's own).
    static constexpr int noClient = -19;
    static constexpr int badArgument = -22;
    static constexpr int tooLong = -90;

    SimMidiBus(const SimStudio& studio, std::function<void(const std::string&)> report, EventLoop* loop);
    ~SimMidiBus();
    SimMidiBus(const SimMidiBus&) = delete;
    SimMidiBus& operator=(const SimMidiBus&) = delete;

    // Clients: the id of a new client (above 0); its ports and endpoints go with it on dispose.
    int createClient(const std::shared_ptr<EventLoop::Receiver>& context, MidiSystem::NotifyHandler notify);
    void disposeClient(int client);

    std::vector<MidiRef> devices() const;
    std::vector<MidiRef> entities(MidiRef device) const;
    std::vector<MidiRef> sources() const;
    std::vector<MidiRef> destinations() const;
    std::optional<MidiRef> entityOf(MidiRef endpoint) const;
    std::optional<MidiRef> deviceOf(MidiRef entity) const;
    std::optional<MidiObjectType> typeOf(MidiRef object) const;
    std::optional<std::string> stringProperty(MidiRef object, MidiProperty property) const;
    std::optional<std::int64_t> integerProperty(MidiRef object, MidiProperty property) const;

    MidiResult createInputPort(int client, MidiSystem::ReadHandler read);
    MidiResult createOutputPort(int client);
    int connectSource(int client, MidiRef inputPort, MidiRef source, std::uint64_t connection);
    int disconnectSource(int client, MidiRef inputPort, MidiRef source);
    int send(int client, MidiRef outputPort, MidiRef destination, const std::vector<std::uint8_t>& bytes);
    MidiResult createVirtualSource(int client, const std::string& name);
    MidiResult createVirtualDestination(int client, const std::string& name, MidiSystem::ReadHandler read);
    int received(int client, MidiRef virtualSource, const std::vector<std::uint8_t>& bytes);
    int disposeEndpoint(int client, MidiRef endpoint);

    // Script steps; the reason when the step names nothing that exists.
    Result<void> addDevice(const SimMidiDevice& device);
    Result<void> addPort(const SimMidiPort& port);
    Result<void> setOffline(const std::string& device, bool offline);
    Result<void> remove(const std::string& name);
    Result<void> rename(const std::string& port, const std::string& name);
    Result<void> press(const std::optional<std::string>& device, int cc);
    Result<void> sendFrom(const simstep::MidiEmit& step);
    Result<void> setDaw(const simstep::Daw& step);

  private:
    struct Object {
        MidiObjectType type = MidiObjectType::other;
        // The entity of an endpoint, the device of an entity; 0 for devices and program ports.
        MidiRef parent = 0;
        std::optional<std::string> name, displayName, driver;
        bool offline = false;
        // How the script names it: a device's name, a program port's key.
        std::string key;
        // The client that made a virtual endpoint; 0 for the studio's objects.
        int client = 0;
        SimMidiDevice::Role role = SimMidiDevice::Role::plain;
        double echoDelay = 0;
        int echoTimes = 1;
        double linkRate = 0;
        std::optional<SimDaw> daw;
        int clockRun = 0;
        MidiSystem::ReadHandler read;
    };
    struct InputPort {
        int client = 0;
        MidiSystem::ReadHandler read;
        std::map<MidiRef, std::uint64_t> connections;
    };
    struct Client {
        std::weak_ptr<EventLoop::Receiver> context;
        MidiSystem::NotifyHandler notify;
    };
    using Lock = std::unique_lock<std::mutex>;

    MidiRef addObject(Object object);
    void addDeviceLocked(const SimMidiDevice& device);
    void addPortLocked(const SimMidiPort& port);
    void removeLocked(MidiRef ref);
    void notifyLocked(const MidiNotification& notification);
    // Tells every client that `object`'s `property` changed.
    void notifyPropertyLocked(MidiRef object, MidiProperty property);
    std::vector<MidiRef> ofType(MidiObjectType type) const;
    const Object* find(MidiRef ref) const;
    MidiRef deviceOfLocked(MidiRef ref) const;
    MidiRef findDevice(const std::string& name) const;
    MidiRef findPort(const std::string& key) const;
    MidiRef findSource(const std::string& name) const;

    // The bus thread: jobs run at their time, in time order.
    void schedule(Clock::time_point when, std::function<void()> job);
    void run();
    void deliver(MidiRef source, const std::vector<std::uint8_t>& bytes);
    void arrive(MidiRef destination, const std::vector<std::uint8_t>& bytes);
    void startLink(MidiRef device);
    void linkTick(MidiRef device);
    void startClock(MidiRef daw);
    void clockTick(MidiRef daw, int run);
    void answerPress(int cc);

    std::function<void(const std::string&)> report_;
    EventLoop* const loop_;
    mutable std::mutex mutex_;
    std::map<MidiRef, Object> objects_;
    std::map<MidiRef, InputPort> inputs_;
    std::map<MidiRef, int> outputs_;
    std::map<int, Client> clients_;
    MidiRef nextRef_ = 1;
    int nextClient_ = 1;

    std::condition_variable wake_;
    std::multimap<Clock::time_point, std::function<void()>> jobs_;
    bool stopping_ = false;
    bool running_ = false;
    std::thread thread_;
    // Held while read handlers run, so that a disposed client's handlers are never called afterwards.
    std::recursive_mutex calling_;
};

}  // namespace roomtrace
