#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/AudioSystem.hpp"
#include "Platform/EventLoop.hpp"
#include "Platform/PowerEvents.hpp"
#include "Platform/UsbRegistry.hpp"
#include "Platform/sim/SimStudio.hpp"
#include "Result.hpp"

namespace roomtrace {

class SimMidiBus;

// Where a watcher's notifications go: a receiver on the calling thread's event loop; null without a loop
// (`loop` null), so nothing can be watched.
using SimContext = std::shared_ptr<EventLoop::Receiver>;
using SimWeakContext = std::weak_ptr<EventLoop::Receiver>;
SimContext simContext(EventLoop* loop);

// One notification run by the context's event loop on its thread; dropped when the context is gone.
void simPost(EventLoop* loop, const SimWeakContext& context, std::function<void()> call);

// A simulated studio while it plays: the studio file's devices, processes and services, changed over
// time by its script. Every simulated interface of one process reads and changes one session; all
// members are safe from any thread. Notifications reach each watcher on the thread that asked for
// them (it must run a Qt event loop).
class SimSession {
  public:
    using Clock = std::chrono::steady_clock;

    // `name` labels messages about the studio (normally its file); script times count from `origin`.
    // Notifications and the script go through `loop`; without one nothing is watched or played.
    explicit SimSession(SimStudio studio, std::string name = "studio",
                        Clock::time_point origin = processStart(), EventLoop* loop = nullptr);
    ~SimSession();
    SimSession(const SimSession&) = delete;
    SimSession& operator=(const SimSession&) = delete;

    // When the process started (close enough: when the program's static data was set up).
    static Clock::time_point processStart();
    // A session of the studio in `file`, named after it; a file that cannot be read gives an empty
    // studio. Problems of the file are reported on standard error as it is loaded.
    static std::shared_ptr<SimSession> load(const std::string& file, EventLoop* loop);

    // Starts playing the script on the application's main thread; steps whose time has passed play at
    // once, in order. Without an application object (or without an event loop) it does nothing yet
    // (call it again once there is one); once started, later calls do nothing.
    void startScript();
    // Steps not played yet.
    std::size_t stepsLeft() const;

    const SimStudio& initial() const { return initial_; }
    // The loop the session's notifications go through, or null.
    EventLoop* loop() const { return loop_; }
    const std::string& name() const { return name_; }
    // Writes one problem with the studio to standard error.
    void report(const std::string& problem) const;

    // USB
    std::vector<UsbDeviceEntry> usbDevices() const;
    void watchUsb(const SimContext& context, UsbRegistry::Handlers handlers);

    // Processes and host load
    std::vector<SimProcess> processes() const;
    std::optional<SimProcess> process(std::int32_t pid) const;
    SimHost host() const;

    // Power: false when the studio has no power messages to give.
    bool watchPower(const SimContext& context, PowerEvents::Handler handler);
    // How many will-sleep messages were acknowledged (their handlers returned).
    int sleepsAcknowledged() const;

    // Audio
    std::vector<AudioDeviceInfo> audioDevices() const;
    std::optional<AudioDeviceInfo> audioDevice(AudioDeviceId id) const;
    std::optional<AudioDeviceId> defaultOutput() const;
    std::optional<AudioDeviceId> defaultInput() const;
    void watchAudio(const SimContext& context, AudioSystem::ChangeHandler handler);

    // MIDI
    SimMidiBus& midi() { return *midi_; }

    // Login items
    LoginStatus loginStatus() const;
    Result<void> setLoginRegistered(bool registered);

    // Notifications: what was posted, in order (title, text, sound name).
    struct Posted {
        std::string title, text, sound;
        bool operator==(const Posted&) const = default;
    };
    bool post(const Posted& notification);
    std::vector<Posted> posted() const;

  private:
    template <typename Handler>
    struct Listener {
        SimWeakContext context;
        Handler handler;
    };

    void playDue();
    void play(const SimStep& step);
    void playUsb(const SimStep& step);
    void playProcess(const SimStep& step);
    void playPower(PowerMessage message);
    void playAudio(const SimStep& step);
    void notifyAudio(const AudioChange& change);
    AudioDeviceInfo* audioByUid(const std::string& uid);
    std::optional<AudioDeviceId> audioIdOf(const std::optional<std::string>& uid) const;
    void stepProblem(const SimStep& step, const std::string& why) const;

    const SimStudio initial_;
    const std::string name_;
    const Clock::time_point origin_;
    EventLoop* const loop_;
    std::unique_ptr<SimMidiBus> midi_;

    mutable std::mutex mutex_;
    bool started_ = false;
    std::size_t next_ = 0;
    SimContext player_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);

    std::vector<UsbDeviceEntry> usb_;
    std::vector<Listener<UsbRegistry::Handlers>> usbListeners_;
    std::vector<SimProcess> processes_;
    SimHost host_;
    std::vector<Listener<PowerEvents::Handler>> powerListeners_;
    std::shared_ptr<int> acknowledged_ = std::make_shared<int>(0);
    std::vector<AudioDeviceInfo> audio_;
    AudioDeviceId nextAudioId_ = 1;
    std::optional<AudioDeviceId> defaultOutput_, defaultInput_;
    std::vector<Listener<AudioSystem::ChangeHandler>> audioListeners_;
    LoginStatus login_;
    std::vector<Posted> posted_;
};

}  // namespace roomtrace
