#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Platform/AudioSystem.hpp"
#include "Platform/LoginItems.hpp"
#include "Platform/Platform.hpp"
#include "Platform/PowerEvents.hpp"
#include "Platform/ProcessTable.hpp"
#include "Platform/UsbRegistry.hpp"

namespace roomtrace {

// The longest MIDI message the simulated studio carries (a System Exclusive message included). Longer
// messages are refused by send and make a script step bad.
inline constexpr std::size_t simMidiMessageLimit = 4096;

// One process of the simulated studio.
struct SimProcess {
    std::int32_t pid = 0;
    std::optional<ProcessInfo> info;
    std::optional<std::string> path;
    std::optional<std::vector<std::string>> arguments;
    std::optional<double> cpuShare;

    bool operator==(const SimProcess&) const = default;
};

// The host's load figures; each may be missing.
struct SimHost {
    std::optional<CpuTicks> cpuTicks;
    std::optional<int> memoryAvailablePercent;
    std::optional<double> loadAverage;

    bool operator==(const SimHost&) const = default;
};

struct SimMidiEntity {
    std::optional<std::string> name;
    std::vector<std::string> sources;
    std::vector<std::string> destinations;

    bool operator==(const SimMidiEntity&) const = default;
};

// A MIDI device with its entities and endpoints.
struct SimMidiDevice {
    // What the device does besides being there.
    enum class Role {
        plain,
        // Sends back from its sources whatever its destinations receive (a MIDI Thru chain).
        echo,
        // The CS12: scripted button presses and a periodic link message from its sources.
        cs12,
    };
    std::string name;
    std::optional<std::string> displayName;
    std::optional<std::string> driver;
    bool offline = false;
    Role role = Role::plain;
    // Echo: seconds until a received message comes back, and how many times it does.
    double echoDelay = 0.002;
    int echoTimes = 1;
    // CS12: link messages per second (0: none).
    double linkRate = 0;
    std::vector<SimMidiEntity> entities;

    bool operator==(const SimMidiDevice&) const = default;
};

// How the DAW's virtual source answers the CS12's Play and Stop buttons.
struct SimDaw {
    // Answers Play with Start and Stop with Stop.
    bool answers = true;
    // Sends MIDI clock (24 ticks a beat) while playing.
    bool clock = true;
    double tempo = 120;
    bool playing = false;
    // Seconds between a press and the answer.
    double answerDelay = 0.05;

    bool operator==(const SimDaw&) const = default;
};

// A MIDI port a program created: a source or destination without a device.
struct SimMidiPort {
    // How the script refers to the port: its name, or `key` for a port without a name.
    std::string key;
    std::optional<std::string> name;
    bool source = true;
    // Present for the DAW's output ("Logic Pro Virtual Out"): it answers CS12 presses.
    std::optional<SimDaw> daw;

    bool operator==(const SimMidiPort&) const = default;
};

struct SimAudio {
    std::vector<AudioDeviceInfo> devices;
    // Device uids.
    std::optional<std::string> defaultOutput;
    std::optional<std::string> defaultInput;

    bool operator==(const SimAudio&) const = default;
};

struct SimLoginItemsState {
    LoginStatus status = LoginStatus::notRegistered;
    // When given, registering and unregistering fail with this text.
    std::optional<std::string> failure;
    // Registering asks the user's approval instead of enabling at once.
    bool needsApproval = false;

    bool operator==(const SimLoginItemsState&) const = default;
};

struct SimNotifications {
    bool available = true;
    // Every post is appended to this file as one JSON line.
    std::optional<std::filesystem::path> file;

    bool operator==(const SimNotifications&) const = default;
};

// Steps of the script, each played at its time.
namespace simstep {
struct UsbAttach {
    std::vector<UsbDeviceEntry> devices;
    bool operator==(const UsbAttach&) const = default;
};
struct UsbDetach {
    std::vector<std::uint64_t> ids;
    bool operator==(const UsbDetach&) const = default;
};
struct Power {
    PowerMessage message = PowerMessage::willSleep;
    bool operator==(const Power&) const = default;
};
struct ProcessStart {
    SimProcess process;
    bool operator==(const ProcessStart&) const = default;
};
struct ProcessEnd {
    std::int32_t pid = 0;
    bool operator==(const ProcessEnd&) const = default;
};
struct Host {
    SimHost host;
    bool operator==(const Host&) const = default;
};
struct MidiAddDevice {
    SimMidiDevice device;
    bool operator==(const MidiAddDevice&) const = default;
};
struct MidiAddPort {
    SimMidiPort port;
    bool operator==(const MidiAddPort&) const = default;
};
struct MidiOffline {
    std::string device;
    bool offline = true;
    bool operator==(const MidiOffline&) const = default;
};
// A device or a program port vanishes.
struct MidiRemove {
    std::string name;
    bool operator==(const MidiRemove&) const = default;
};
// A program port gets (or changes) its name.
struct MidiName {
    std::string port;
    std::string name;
    bool operator==(const MidiName&) const = default;
};
struct Cs12Press {
    std::optional<std::string> device;
    int cc = 0x31;
    bool operator==(const Cs12Press&) const = default;
};
// A source sends a message `count` times, `interval` seconds apart; with `echo`, that source sends each
// again `echoDelay` seconds later (what went out comes back on another port).
struct MidiEmit {
    std::string source;
    std::vector<std::uint8_t> bytes;
    int count = 1;
    double interval = 0;
    std::optional<std::string> echo;
    double echoDelay = 0.003;
    bool operator==(const MidiEmit&) const = default;
};
struct Daw {
    std::optional<bool> answers;
    std::optional<bool> clock;
    std::optional<bool> playing;
    bool operator==(const Daw&) const = default;
};
struct AudioAdd {
    AudioDeviceInfo device;
    bool operator==(const AudioAdd&) const = default;
};
struct AudioRemove {
    std::string uid;
    bool operator==(const AudioRemove&) const = default;
};
struct AudioDefault {
    std::optional<std::string> output;
    std::optional<std::string> input;
    bool operator==(const AudioDefault&) const = default;
};
struct AudioRate {
    std::string uid;
    double rate = 0;
    bool operator==(const AudioRate&) const = default;
};
struct AudioClock {
    std::string uid;
    std::uint32_t id = 0;
    std::optional<std::string> name;
    bool operator==(const AudioClock&) const = default;
};
struct AudioAggregate {
    std::string uid;
    std::optional<std::string> main;
    std::optional<std::vector<AudioSubDevice>> members;
    bool operator==(const AudioAggregate&) const = default;
};
struct AudioDead {
    std::string uid;
    bool operator==(const AudioDead&) const = default;
};
struct AudioOverload {
    std::string uid;
    int count = 1;
    bool operator==(const AudioOverload&) const = default;
};
}  // namespace simstep

using SimAction =
    std::variant<simstep::UsbAttach, simstep::UsbDetach, simstep::Power, simstep::ProcessStart,
                 simstep::ProcessEnd, simstep::Host, simstep::MidiAddDevice, simstep::MidiAddPort,
                 simstep::MidiOffline, simstep::MidiRemove, simstep::MidiName, simstep::Cs12Press,
                 simstep::MidiEmit, simstep::Daw, simstep::AudioAdd, simstep::AudioRemove,
                 simstep::AudioDefault, simstep::AudioRate, simstep::AudioClock, simstep::AudioAggregate,
                 simstep::AudioDead, simstep::AudioOverload>;

struct SimStep {
    // Its place in the file's script list (counted from 0), for messages.
    std::size_t index = 0;
    // Seconds after the process started.
    double at = 0;
    SimAction action;

    bool operator==(const SimStep&) const = default;
};

// The simulated studio: what a studio file (Docs/sim-studio.md) says is attached and running, and the
// script of what changes over time.
struct SimStudio {
    std::vector<UsbDeviceEntry> usbDevices;
    std::vector<SimProcess> processes;
    std::optional<CpuTicks> cpuTicks;
    std::optional<int> memoryAvailablePercent;
    std::optional<double> loadAverage;
    std::vector<SimMidiDevice> midiDevices;
    std::vector<SimMidiPort> midiPorts;
    SimAudio audio;
    bool powerAvailable = true;
    SimLoginItemsState loginItems;
    SimNotifications notifications;
    std::optional<CommandLine> overloadStream;
    std::optional<std::string> updateFeed;
    // The good steps in playing order.
    std::vector<SimStep> script;

    bool operator==(const SimStudio&) const = default;

    // The studio of a JSON text. Text that is not JSON gives an empty studio; a value of the wrong kind
    // counts as absent, and a list entry without its required key is left out. Relative file names
    // resolve against `folder`. Every bad script step and section is described in `problems`, each text
    // once; the bad step is left out and the rest still plays.
    static SimStudio parse(const std::string& text, std::vector<std::string>* problems = nullptr,
                           const std::filesystem::path& folder = {});
    // The studio of a file; a file that cannot be read gives an empty studio (and a problem).
    static SimStudio load(const std::filesystem::path& file, std::vector<std::string>* problems = nullptr);
};

}  // namespace roomtrace
