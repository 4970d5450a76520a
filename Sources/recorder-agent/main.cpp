// stagewarden-recorder: the background agent. It writes one line per observation of USB, power, MIDI,
// audio, ControlCore's log, processes and load, and the CS12 into its text log until SIGTERM or SIGINT.

#include <unistd.h>

#include <QCoreApplication>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>

#include "Layout.hpp"
#include "LogWriter.hpp"
#include "Platform/Folders.hpp"
#include "Platform/Platform.hpp"
#include "Platform/linux/live/LinuxLiveServices.hpp"
#include "QtRuntime.hpp"
#include "StopSignals.hpp"
#include "Text.hpp"
#include "watchers/AudioDevices.hpp"
#include "watchers/CS12.hpp"
#include "watchers/ControlCore.hpp"
#include "watchers/LoopListen.hpp"
#include "watchers/MidiObjects.hpp"
#include "watchers/OverloadStream.hpp"
#include "watchers/PortChanges.hpp"
#include "watchers/ProcessLoad.hpp"
#include "watchers/UsbPower.hpp"

using namespace roomtrace;
using namespace roomtrace::agent;

namespace {

constexpr const char* program = "stagewarden-recorder";

// A variable counts as set when its name is present, whatever its value, the empty text included.
std::optional<std::string> variable(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

// Inside an application bundle when the folder two levels above the executable's folder ends in ".app".
bool insideApp() { return runningBundle().ends_with(".app"); }

}  // namespace

int main(int argc, char** argv) {
    // Messages carry paths and names from outside: none of their control characters reaches a terminal.
    roomtrace::Text::TerminalSafeStream safeOut(std::cout), safeErr(std::cerr);
    // Before any thread starts: a stop during start-up waits until the start-up lines are written.
    StopSignals::block();

    // The log folder and file.
    bool bundled = insideApp();
    std::string home = homeFolder();
    auto dirVariable = variable("HUBTRAIL_DIR");
    if (!dirVariable && home.empty()) {
        std::cerr << program
                  << ": cannot find the home folder for the log (HOME is not set and the account has none)"
                  << std::endl;
        return 1;
    }
    std::string logDir =
        dirVariable.value_or(bundled ? Layout::appLogFolder(home) : Layout::ownerLogFolder(home));
    Folders::make(logDir);  // a folder that cannot be made shows when the file cannot be opened
    auto opened = LogWriter::open(Layout::logFile(logDir), LogWriter::wallClock, std::cerr);
    if (auto* message = std::get_if<std::string>(&opened)) {
        std::cerr << *message << std::endl;
        return 1;
    }
    auto& writer = *std::get<std::unique_ptr<LogWriter>>(opened);

    // The agent's loop waits only on timers and descriptors, which Qt's own dispatcher serves without
    // GLib's main context: a quarter megabyte less resident. Children started later do not inherit it.
    bool glibChosen = qEnvironmentVariableIsSet("QT_NO_GLIB");
    if (!glibChosen) qputenv("QT_NO_GLIB", "1");
    QCoreApplication app(argc, argv);
    if (!glibChosen) qunsetenv("QT_NO_GLIB");
    QtRuntime runtime(&app);

    // The platform and the watchers; the steps below set them up in the order that decides the first lines.
    const PlatformServices platform = PlatformServices::fromEnvironment(linuxLiveServices());
    auto usb = platform.usbRegistry();
    auto power = platform.powerEvents();
    auto processes = platform.processTable();
    auto notifier = platform.notifier();
    bool noMidi = variable("HUBTRAIL_NO_MIDI").has_value();
    bool noAudio = variable("HUBTRAIL_NO_AUDIO").has_value();
    auto midi = noMidi ? nullptr : platform.midiSystem();
    auto audio = noAudio ? nullptr : platform.audioSystem();

    UsbPower usbPower(writer, *usb, *power);
    std::string ccPath = variable("HUBTRAIL_CC").value_or(home.empty() ? "" : Layout::controlCoreLog(home));
    ControlCoreWatch controlCore(writer, runtime, ccPath);
    PortChanges portChanges(writer, runtime, *processes, home);
    std::optional<CS12Watch> cs12;
    std::optional<MidiObjects> midiObjects;
    if (midi)
        midiObjects.emplace(
            writer, runtime, *midi, *processes,
            [&](const std::string& name, const std::string& driver) { portChanges.noteChange(name, driver); },
            [&] { cs12->connectCS12(); });

    // USB and power.
    usbPower.watchUsb();
    bool powerOn = usbPower.watchPower();
    // The MIDI client.
    int midiStatus = -1;
    if (midi)
        midiStatus =
            midi->createClient("hubtrail", [&](const MidiNotification& n) { midiObjects->notified(n); });
    MidiSystem* liveMidi = midiStatus == 0 ? midi.get() : nullptr;
    cs12.emplace(writer, runtime, liveMidi, midiStatus, notifier.get());
    LoopListen loops(writer, runtime, liveMidi, midiStatus);
    ProcessLoad processLoad(
        writer, runtime, *processes, [&] { return cs12->linkRate(); }, platform.audioDaemonProcess());
    // Replayed overload lines need no live source, so no connection to the audio server is made for them.
    auto overloadReplay = variable("HUBTRAIL_OV_FILE");
    OverloadStream overloads(writer, runtime,
                             overloadReplay ? OverloadFeed{CommandLine{}} : platform.overloadFeed(),
                             overloadReplay);
    std::optional<AudioDevices> audioDevices;
    if (audio) audioDevices.emplace(writer, runtime, *audio);

    controlCore.prime();
    controlCore.start();
    processLoad.setUpWatch();
    cs12->setUpListening();
    loops.setUp();
    overloads.setUp();
    processLoad.setUpLoad();
    cs12->setUpLinkRate();
    if (audioDevices) audioDevices->setUp();
    cs12->setUpClock();

    // Stop on SIGTERM or SIGINT: end the overload child without a line or restart, write STOP, exit 0.
    StopSignals stopSignals;
    auto notListening = stopSignals.listen([&] {
        overloads.stop();
        writer.write({"STOP"});
        std::cout.flush();
        std::cerr.flush();
        // Every line is already in the file; nothing else needs an orderly end.
        ::_exit(0);
    });
    if (notListening) {
        // Without a way to hear SIGTERM the agent could never write STOP: better not to run at all.
        std::cerr << program << ": " << *notListening << std::endl;
        return 1;
    }

    std::string midiField = midiStatus == 0
                                ? "midi on, " + std::to_string(midiObjects->snapshot()) + " objects"
                                : "midi FAILED " + std::to_string(midiStatus);
    writer.write({"START", "pid " + std::to_string(::getpid()),
                  powerOn ? "power-events on" : "power-events FAILED", midiField,
                  controlCore.fileExists() ? "controlcore watch on" : "controlcore log missing"});
    cs12->connectCS12();
    loops.connectEcho();
    cs12->connectClock();
    cs12->writeListening();
    processLoad.poll();
    if (midiStatus == 0) midiObjects->logPresent();
    overloads.start();
    if (audioDevices) audioDevices->snapshot();
    usbPower.initialPass();

    return app.exec();
}
