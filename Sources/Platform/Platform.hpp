#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Platform/AudioSystem.hpp"
#include "Platform/LoginItems.hpp"
#include "Platform/MidiSystem.hpp"
#include "Platform/Notifier.hpp"
#include "Platform/PowerEvents.hpp"
#include "Platform/ProcessTable.hpp"
#include "Platform/UpdateFeed.hpp"
#include "Platform/UsbRegistry.hpp"

namespace roomtrace {

// The environment variable that names a simulated studio file for the whole process.
inline constexpr const char* simStudioVariable = "ROOMTRACE_SIM";

// A program and its arguments, as a child process is started.
struct CommandLine {
    std::string program;
    std::vector<std::string> arguments;

    bool operator==(const CommandLine&) const = default;
};

// Each factory gives the simulated studio when ROOMTRACE_SIM names a file, else this system's
// implementation. Under simulation every factory of one process shares one studio, whose script starts
// playing when the first of them is made.
std::shared_ptr<UsbRegistry> makeUsbRegistry();
std::shared_ptr<ProcessTable> makeProcessTable();
std::shared_ptr<PowerEvents> makePowerEvents();
std::shared_ptr<MidiSystem> makeMidiSystem();
std::shared_ptr<AudioSystem> makeAudioSystem();
// `agentPath` is the background agent's executable.
std::shared_ptr<LoginItems> makeLoginItems(const std::string& agentPath);
std::shared_ptr<Notifier> makeNotifier();
std::shared_ptr<UpdateFeed> makeUpdateFeed();

// The command whose output carries the audio daemon's overload reports, one per line.
CommandLine overloadStreamCommand();

}  // namespace roomtrace
