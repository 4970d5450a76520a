/*
 * Picks an implementation for each platform service: the simulated studio first, then the
 * program's live maker, then a plain or unavailable fallback. A studio given as a file is loaded
 * when something first asks for it, and asking for a service also starts its script. The update
 * feed differs: the studio's feed wraps the system one instead of replacing it.
 */
#include "Platform/Platform.hpp"

#include <cstdlib>

#include "Platform/Unavailable.hpp"
#include "Platform/linux/LinuxProcessTable.hpp"
#include "Platform/linux/LinuxUsbRegistry.hpp"
#include "Platform/sim/SimPowerEvents.hpp"
#include "Platform/sim/SimProcessTable.hpp"
#include "Platform/sim/SimServices.hpp"
#include "Platform/sim/SimSession.hpp"
#include "Platform/sim/SimUsbRegistry.hpp"

namespace roomtrace {

PlatformServices PlatformServices::fromEnvironment(EventLoop* loop, LiveServices live) {
    const char* file = std::getenv(simStudioVariable);
    // An empty variable counts as unset.
    if (file && *file) return PlatformServices(loop, std::string(file), std::move(live));
    // The typed null selects the session constructor; a bare nullptr would match the file name's
    // string as well.
    return PlatformServices(loop, std::shared_ptr<SimSession>(), std::move(live));
}

PlatformServices::PlatformServices(EventLoop* loop, std::shared_ptr<SimSession> studio, LiveServices live)
    : loop_(loop), live_(std::move(live)) {
    shared_->studio = std::move(studio);
}

PlatformServices::PlatformServices(EventLoop* loop, std::string studioFile, LiveServices live)
    : loop_(loop), live_(std::move(live)) {
    shared_->studioFile = std::move(studioFile);
}

std::shared_ptr<SimSession> PlatformServices::studio() const {
    // Held through the load, so that two threads asking at once share one session.
    std::lock_guard lock(shared_->mutex);
    if (shared_->studioFile) {
        shared_->studio = SimSession::load(*shared_->studioFile, loop_);
        // Clearing the name marks the load as done: later calls return the stored session, even a
        // null one.
        shared_->studioFile.reset();
    }
    return shared_->studio;
}

std::shared_ptr<SimSession> PlatformServices::playing() const {
    auto session = studio();
    // Runs again for every service made, so `startScript` has to bear repeated calls.
    if (session) session->startScript();
    return session;
}

std::shared_ptr<UsbRegistry> PlatformServices::usbRegistry() const {
    if (auto studio = playing()) return std::make_shared<SimUsbRegistry>(studio);
    if (live_.usbRegistry) return live_.usbRegistry();
    return std::make_shared<LinuxUsbRegistry>();
}

// There is no live maker for this one, so without a studio it is the Linux table directly.
std::shared_ptr<ProcessTable> PlatformServices::processTable() const {
    if (auto studio = playing()) return std::make_shared<SimProcessTable>(studio);
    return std::make_shared<LinuxProcessTable>();
}

std::shared_ptr<PowerEvents> PlatformServices::powerEvents() const {
    if (auto studio = playing()) return std::make_shared<SimPowerEvents>(studio);
    if (live_.powerEvents) return live_.powerEvents();
    return std::make_shared<UnavailablePowerEvents>();
}

std::shared_ptr<LoginItems> PlatformServices::loginItems(const std::string& agentPath) const {
    if (auto studio = playing()) return std::make_shared<SimLoginItems>(studio);
    // Only the live maker needs the agent's path; the other two ignore it.
    if (live_.loginItems) return live_.loginItems(agentPath);
    return std::make_shared<UnavailableLoginItems>();
}

std::shared_ptr<Notifier> PlatformServices::notifier() const {
    if (auto studio = playing()) return std::make_shared<SimNotifier>(studio);
    if (live_.notifier) return live_.notifier();
    return std::make_shared<UnavailableNotifier>();
}

std::shared_ptr<UpdateFeed> PlatformServices::updateFeed() const {
    // Made even when a studio plays, because the simulated feed takes it over.
    auto system = live_.updateFeed ? live_.updateFeed() : std::make_shared<UnavailableUpdateFeed>(loop_);
    if (auto studio = playing()) return std::make_shared<SimUpdateFeed>(studio, std::move(system));
    return system;
}

std::string PlatformServices::audioDaemonProcess() const {
    // Uses `studio` rather than `playing`, so that asking for a name does not start the script.
    return studio() ? simAudioDaemon : systemAudioDaemon;
}

CommandLine PlatformServices::overloadStreamCommand() const {
    // A studio that names no stream command of its own falls through to the system's.
    if (auto session = studio(); session && session->initial().overloadStream)
        return *session->initial().overloadStream;
    // The predicate is one argument, and its inner quotes belong to the filter's syntax. It keeps
    // messages of the audio daemon that contain the issue type field.
    return {"/usr/bin/log",
            {"stream", "--style", "compact", "--predicate",
             "process == \"coreaudiod\" AND eventMessage CONTAINS \"issue_type\""}};
}

}  // namespace roomtrace
