#pragma once

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "Platform/AudioSystem.hpp"
#include "Platform/LoginItems.hpp"
#include "Platform/MidiSystem.hpp"
#include "Platform/Notifier.hpp"
#include "Platform/OverloadSource.hpp"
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

// The command whose output carries the audio daemon's overload reports as recorded log-stream lines, one
// per line: the simulated studio's program, else the system log's stream command.
CommandLine overloadStreamCommand();

// Where the overload watch reads the audio server's overloads: the recorded log-stream lines of a
// program, or the reports of the audio server itself.
using OverloadFeed = std::variant<CommandLine, std::shared_ptr<OverloadSource>>;
// The simulated studio's program when the process runs in one, else PipeWire's reports. Under one process
// the PipeWire reports and makeAudioSystem() share one connection to the server.
OverloadFeed makeOverloadFeed();

// The executable name of the audio server process whose CPU share LOAD reports: the PipeWire server, or
// the simulated studio's audio daemon.
std::string audioDaemonProcess();

}  // namespace roomtrace
