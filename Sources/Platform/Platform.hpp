#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Platform/AudioSystem.hpp"
#include "Platform/EventLoop.hpp"
#include "Platform/LiveServices.hpp"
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

// Where the overload watch reads the audio server's overloads: the recorded log-stream lines of a
// program, or the reports of the audio server itself.
using OverloadFeed = std::variant<CommandLine, std::shared_ptr<OverloadSource>>;

// The executable names of the audio server process whose CPU share LOAD reports: the PipeWire server, or
// the simulated studio's audio daemon (its processes are those of its recorded studio).
inline constexpr const char* systemAudioDaemon = "pipewire";
inline constexpr const char* simAudioDaemon = "coreaudiod";

class LinuxAudioSystem;
class SimSession;

// The platform services of one program, built once by its main and handed to what needs them, with the
// event loop main made (null in a program that only asks: nothing it makes can then notify). Each
// maker gives the simulated studio's service when the program runs in one, else this system's
// implementation: the live services the program linked (`LiveServices`), else the plain or unavailable
// ones. Under simulation every service shares the one studio, read from its file when it is first asked
// for (so a program that never looks at the system never reads it, nor reports its problems), and its
// script starts playing on the main thread when the first service is made. Copies share the studio and
// the audio server's connection.
class PlatformServices {
  public:
    // The studio file ROOMTRACE_SIM names (an unreadable one gives an empty studio, never the real
    // system), else this system.
    static PlatformServices fromEnvironment(EventLoop* loop, LiveServices live = {});
    // `studio` null means this system.
    PlatformServices(EventLoop* loop, std::shared_ptr<SimSession> studio, LiveServices live = {});
    // The studio in `studioFile`, read when first asked for.
    PlatformServices(EventLoop* loop, std::string studioFile, LiveServices live);

    std::shared_ptr<UsbRegistry> usbRegistry() const;
    std::shared_ptr<ProcessTable> processTable() const;
    std::shared_ptr<PowerEvents> powerEvents() const;
    // midiSystem() and audioSystem() (with overloadFeed()) have files of their own: only programs that
    // call them link and load ALSA and PipeWire.
    std::shared_ptr<MidiSystem> midiSystem() const;
    std::shared_ptr<AudioSystem> audioSystem() const;
    // `agentPath` is the background agent's executable.
    std::shared_ptr<LoginItems> loginItems(const std::string& agentPath) const;
    std::shared_ptr<Notifier> notifier() const;
    std::shared_ptr<UpdateFeed> updateFeed() const;

    // The command whose output carries the audio daemon's overload reports as recorded log-stream
    // lines, one per line: the simulated studio's program, else the system log's stream command.
    CommandLine overloadStreamCommand() const;
    // The simulated studio's program when the process runs in one, else PipeWire's reports, which share
    // one connection to the server with audioSystem() while either is in use.
    OverloadFeed overloadFeed() const;
    std::string audioDaemonProcess() const;

    // The simulated studio, or null.
    std::shared_ptr<SimSession> studio() const;
    // The event loop main made, or null.
    EventLoop* eventLoop() const { return loop_; }

  private:
    // The studio with its script started, or null.
    std::shared_ptr<SimSession> playing() const;
    std::shared_ptr<LinuxAudioSystem> pipeWire() const;

    // What copies share.
    struct Shared {
        std::mutex mutex;
        // The studio's file while it is still to be read.
        std::optional<std::string> studioFile;
        std::shared_ptr<SimSession> studio;
        // One connection to the PipeWire server, shared by the audio devices and the overload reports
        // while either is in use: each connection costs a thread and the client's memory.
        std::weak_ptr<LinuxAudioSystem> pipeWire;
    };

    EventLoop* loop_;
    LiveServices live_;
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace roomtrace
