/*
 * Builds the watchers in two stages and drives them through one start-up sequence. The constructor
 * fetches the platform services and makes the watchers that can exist without a MIDI client;
 * watchSystem creates that client and hands its outcome to the rest. setUp and start dereference
 * the optionals filled there, so watchSystem must have run first. Watchers reach one another
 * through lambdas that capture the agent, which must therefore stay at one address.
 */
#include "Agent.hpp"

#include <unistd.h>

#include "EventKinds.hpp"
#include "UsbPowerEvents.hpp"

namespace roomtrace::agent {

Agent::Agent(Log& log, Runtime& runtime, const PlatformServices& platform, const std::string& home,
             AgentOptions options)
    : log_(log), runtime_(runtime), platform_(platform), options_(std::move(options)) {
    usb_ = platform.usbRegistry();
    power_ = platform.powerEvents();
    processes_ = platform.processTable();
    notifier_ = platform.notifier();
    // A service switched off stays null, which later steps test before using it.
    if (options_.midi) midi_ = platform.midiSystem();
    if (options_.audio) audio_ = platform.audioSystem();

    usbPower_.emplace(log, *usb_, *power_);
    controlCore_.emplace(log, runtime, options_.controlCoreLog);
    portChanges_.emplace(log, runtime, *processes_, home);
    // Both callbacks find their watcher when called, not now: cs12_ is still empty here and is
    // filled in watchSystem, so the second must not run before then.
    if (midi_)
        midiObjects_.emplace(
            log, runtime, *midi_, *processes_,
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
    // Null both when creating the client failed and when MIDI is off, which leaves the status at
    // its initial -1.
    MidiSystem* liveMidi = midiStatus_ == 0 ? midi_.get() : nullptr;
    cs12_.emplace(log_, runtime_, liveMidi, midiStatus_, notifier_.get());
    loops_.emplace(log_, runtime_, liveMidi, midiStatus_);
    processLoad_.emplace(
        log_, runtime_, *processes_, [this] { return cs12_->linkRate(); }, platform_.audioDaemonProcess());
    // Replayed overload lines need no live source, so no connection to the audio server is made for them.
    overloads_.emplace(log_, runtime_,
                       options_.overloadReplay ? OverloadFeed{CommandLine{}} : platform_.overloadFeed(),
                       options_.overloadReplay);
    if (audio_) audioDevices_.emplace(log_, runtime_, *audio_);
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

void Agent::start() {
    // The snapshot is taken while this text is built, so its count precedes the START line and the
    // connections made below.
    std::string midiField = midiStatus_ == 0
                                ? "midi on, " + std::to_string(midiObjects_->snapshot()) + " objects"
                                : "midi FAILED " + std::to_string(midiStatus_);
    log_.write(EventKind::start,
               {"pid " + std::to_string(::getpid()), UsbPowerEvents::powerState(powerOn_), midiField,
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

void Agent::stop() {
    overloads_->stop();
    log_.write(EventKind::stop, {});
}

}  // namespace roomtrace::agent
