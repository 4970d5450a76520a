// stagewarden-recorder: the background agent. It writes one line per observation of USB, power, MIDI,
// audio, ControlCore's log, processes and load, and the CS12 into its text log until SIGTERM or SIGINT.
//
// Its start-up is a few steps in a fixed order, since that order decides its first lines: open the log,
// start Qt, make the platform and the watchers, watch the system (USB, power, the MIDI client), set up the
// watchers' timers and listeners, listen for a stop, then write START and the first pass of every watch.

#include <unistd.h>

#include <QCoreApplication>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "Layout.hpp"
#include "LogWriter.hpp"
#include "Platform/Folders.hpp"
#include "Platform/Platform.hpp"
#include "Platform/linux/live/LinuxLiveServices.hpp"
#include "Platform/qt/QtEventLoop.hpp"
#include "Platform/qt/TerminationSignals.hpp"
#include "QtRuntime.hpp"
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

// A folder named by a variable: set to the empty text, it names no folder and counts as unset (else the
// log would go to the file system's root).
std::optional<std::string> folderVariable(const char* name) {
    auto value = variable(name);
    return value && !value->empty() ? value : std::nullopt;
}

// Inside an application bundle when the folder two levels above the executable's folder ends in ".app".
bool insideApp() { return runningBundle().ends_with(".app"); }

// The log folder and file: the folder HUBTRAIL_DIR names when it names one, else the bundled or the
// unbundled agent's folder under home. Null, with the reason written on standard error, when there is
// none or it cannot be opened.
std::unique_ptr<LogWriter> openLog(const std::string& home) {
    bool bundled = insideApp();
    auto dirVariable = folderVariable("HUBTRAIL_DIR");
    if (!dirVariable && home.empty()) {
        std::cerr << program
                  << ": cannot find the home folder for the log (HOME is not set and the account has none)"
                  << std::endl;
        return nullptr;
    }
    std::string logDir =
        dirVariable.value_or(bundled ? Layout::appLogFolder(home) : Layout::ownerLogFolder(home));
    Folders::make(logDir);  // a folder that cannot be made shows when the file cannot be opened
    auto opened = LogWriter::open(Layout::logFile(logDir), LogWriter::wallClock, std::cerr);
    if (!opened) {
        std::cerr << opened.error().message() << std::endl;
        return nullptr;
    }
    return std::move(opened).value();
}

// The agent's loop waits only on timers and descriptors, which Qt's own dispatcher serves without GLib's
// main context: a quarter megabyte less resident. Children started later do not inherit it.
std::unique_ptr<QCoreApplication> startQt(int& argc, char** argv) {
    bool glibChosen = qEnvironmentVariableIsSet("QT_NO_GLIB");
    if (!glibChosen) qputenv("QT_NO_GLIB", "1");
    auto app = std::make_unique<QCoreApplication>(argc, argv);
    if (!glibChosen) qunsetenv("QT_NO_GLIB");
    return app;
}

// The platform and the watchers, and the steps that set them going. Each step is called once, in the
// order of the declarations below; the order decides the first lines of the log.
class Agent {
  public:
    // Makes the platform's services and the watchers that need nothing but them; writes nothing.
    Agent(LogWriter& writer, Runtime& runtime, const PlatformServices& platform, const std::string& home);

    // USB and power, then the MIDI client, then the watchers that depend on the MIDI client's status.
    void watchSystem();
    // Primes the ControlCore log and sets up every watcher's timers and listeners.
    void setUp();
    // Stop on SIGTERM or SIGINT: end the overload child without a line or restart, write STOP, exit 0. The
    // reason when the signals cannot be heard.
    std::optional<std::string> listenForStop();
    // The START line, then the first pass of every watch.
    void start();

  private:
    LogWriter& writer_;
    Runtime& runtime_;
    const PlatformServices& platform_;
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
    TerminationSignals stopSignals_;

    bool powerOn_ = false;
    int midiStatus_ = -1;
};

Agent::Agent(LogWriter& writer, Runtime& runtime, const PlatformServices& platform, const std::string& home)
    : writer_(writer), runtime_(runtime), platform_(platform) {
    usb_ = platform.usbRegistry();
    power_ = platform.powerEvents();
    processes_ = platform.processTable();
    notifier_ = platform.notifier();
    bool noMidi = variable("HUBTRAIL_NO_MIDI").has_value();
    bool noAudio = variable("HUBTRAIL_NO_AUDIO").has_value();
    if (!noMidi) midi_ = platform.midiSystem();
    if (!noAudio) audio_ = platform.audioSystem();

    usbPower_.emplace(writer, *usb_, *power_);
    std::string ccPath = variable("HUBTRAIL_CC").value_or(home.empty() ? "" : Layout::controlCoreLog(home));
    controlCore_.emplace(writer, runtime, ccPath);
    portChanges_.emplace(writer, runtime, *processes_, home);
    if (midi_)
        midiObjects_.emplace(
            writer, runtime, *midi_, *processes_,
            [this](const std::string& name, const std::string& driver) {
                portChanges_->noteChange(name, driver);
            },
            [this] { cs12_->connectCS12(); });
}

void Agent::watchSystem() {
    usbPower_->watchUsb();
    powerOn_ = usbPower_->watchPower();
    if (midi_)
        midiStatus_ =
            midi_->createClient("hubtrail", [this](const MidiNotification& n) { midiObjects_->notified(n); });
    MidiSystem* liveMidi = midiStatus_ == 0 ? midi_.get() : nullptr;
    cs12_.emplace(writer_, runtime_, liveMidi, midiStatus_, notifier_.get());
    loops_.emplace(writer_, runtime_, liveMidi, midiStatus_);
    processLoad_.emplace(
        writer_, runtime_, *processes_, [this] { return cs12_->linkRate(); }, platform_.audioDaemonProcess());
    // Replayed overload lines need no live source, so no connection to the audio server is made for them.
    auto overloadReplay = variable("HUBTRAIL_OV_FILE");
    overloads_.emplace(writer_, runtime_,
                       overloadReplay ? OverloadFeed{CommandLine{}} : platform_.overloadFeed(),
                       overloadReplay);
    if (audio_) audioDevices_.emplace(writer_, runtime_, *audio_);
}

void Agent::setUp() {
    controlCore_->prime();
    controlCore_->start();
    processLoad_->setUpWatch();
    cs12_->setUpListening();
    loops_->setUp();
    overloads_->setUp();
    processLoad_->setUpLoad();
    cs12_->setUpLinkRate();
    if (audioDevices_) audioDevices_->setUp();
    cs12_->setUpClock();
}

std::optional<std::string> Agent::listenForStop() {
    return stopSignals_.listen([this] {
        overloads_->stop();
        writer_.write({"STOP"});
        std::cout.flush();
        std::cerr.flush();
        // Every line is already in the file; nothing else needs an orderly end.
        ::_exit(0);
    });
}

void Agent::start() {
    std::string midiField = midiStatus_ == 0
                                ? "midi on, " + std::to_string(midiObjects_->snapshot()) + " objects"
                                : "midi FAILED " + std::to_string(midiStatus_);
    writer_.write({"START", "pid " + std::to_string(::getpid()),
                   powerOn_ ? "power-events on" : "power-events FAILED", midiField,
                   controlCore_->fileExists() ? "controlcore watch on" : "controlcore log missing"});
    cs12_->connectCS12();
    loops_->connectEcho();
    cs12_->connectClock();
    cs12_->writeListening();
    processLoad_->poll();
    if (midiStatus_ == 0) midiObjects_->logPresent();
    overloads_->start();
    if (audioDevices_) audioDevices_->snapshot();
    usbPower_->initialPass();
}

}  // namespace

int main(int argc, char** argv) {
    // Messages carry paths and names from outside: none of their control characters reaches a terminal.
    roomtrace::Text::TerminalSafeStream safeOut(std::cout), safeErr(std::cerr);
    // Before any thread starts: a stop during start-up waits until the start-up lines are written.
    TerminationSignals::block({SIGTERM, SIGINT});

    const std::string home = homeFolder();
    auto writer = openLog(home);
    if (!writer) return 1;
    auto app = startQt(argc, argv);
    QtRuntime runtime(app.get());

    QtEventLoop loop;
    const PlatformServices platform = PlatformServices::fromEnvironment(&loop, linuxLiveServices());
    Agent agent(*writer, runtime, platform, home);
    agent.watchSystem();
    agent.setUp();
    if (auto notListening = agent.listenForStop()) {
        // Without a way to hear SIGTERM the agent could never write STOP: better not to run at all.
        std::cerr << program << ": " << *notListening << std::endl;
        return 1;
    }
    agent.start();
    return app->exec();
}
