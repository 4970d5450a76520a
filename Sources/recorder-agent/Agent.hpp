#pragma once

#include <memory>
#include <optional>
#include <string>

#include "Log.hpp"
#include "Platform/Platform.hpp"
#include "watchers/AudioDevices.hpp"
#include "watchers/CS12.hpp"
#include "watchers/ControlCore.hpp"
#include "watchers/LoopListen.hpp"
#include "watchers/MidiObjects.hpp"
#include "watchers/OverloadStream.hpp"
#include "watchers/PortChanges.hpp"
#include "watchers/ProcessLoad.hpp"
#include "watchers/UsbPower.hpp"

namespace roomtrace::agent {

// What the agent's environment chose.
struct AgentOptions {
    bool midi = true;
    bool audio = true;
    // The ControlCore log watched; empty for none.
    std::string controlCoreLog;
    // A file of recorded overload lines counted once in place of the live overloads.
    std::optional<std::string> overloadReplay;
};

// The platform and the watchers, and the steps that set them going. Each step is called once, in the
// order of the declarations below; the order decides the first lines of the log.
class Agent {
  public:
    // Makes the platform's services and the watchers that need nothing but them; writes nothing.
    Agent(Log& log, Runtime& runtime, const PlatformServices& platform, const std::string& home,
          AgentOptions options);

    // USB and power, then the MIDI client, then the watchers that depend on the MIDI client's status.
    void watchSystem();
    // Primes the ControlCore log and sets up every watcher's timers and listeners.
    void setUp();
    // The START line, then the first pass of every watch.
    void start();
    // Ends the overload child without a line or restart, then writes STOP.
    void stop();

  private:
    Log& log_;
    Runtime& runtime_;
    const PlatformServices& platform_;
    AgentOptions options_;
    std::shared_ptr<UsbRegistry> usb_;
    std::shared_ptr<PowerEvents> power_;
    std::shared_ptr<ProcessTable> processes_;
    std::shared_ptr<Notifier> notifier_;
    std::shared_ptr<MidiSystem> midi_;
    std::shared_ptr<AudioSystem> audio_;

    std::optional<UsbPower> usbPower_;
    std::optional<ControlCoreWatch> controlCore_;
    std::optional<PortChanges> portChanges_;
    std::optional<CS12Watch> cs12_;
    std::optional<MidiObjects> midiObjects_;
    std::optional<LoopListen> loops_;
    std::optional<ProcessLoad> processLoad_;
    std::optional<OverloadStream> overloads_;
    std::optional<AudioDevices> audioDevices_;

    bool powerOn_ = false;
    int midiStatus_ = -1;
};

}  // namespace roomtrace::agent
