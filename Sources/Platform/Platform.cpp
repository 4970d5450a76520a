#include "Platform/Platform.hpp"

#include "Platform/LiveServices.hpp"
#include "Platform/Unavailable.hpp"
#include "Platform/linux/LinuxProcessTable.hpp"
#include "Platform/linux/LinuxUsbRegistry.hpp"
#include "Platform/sim/SimPowerEvents.hpp"
#include "Platform/sim/SimProcessTable.hpp"
#include "Platform/sim/SimServices.hpp"
#include "Platform/sim/SimSession.hpp"
#include "Platform/sim/SimUsbRegistry.hpp"

namespace roomtrace {

namespace {

// The process's simulated studio, its script started, or null for the real system. A named file that
// cannot be read gives an empty studio rather than the real system: a test or demonstration never
// reaches real hardware.
std::shared_ptr<SimSession> simulatedStudio() {
    auto session = SimSession::shared();
    if (session) session->startScript();
    return session;
}

// This system's update feed when the program links it, else the unavailable one.
std::shared_ptr<UpdateFeed> systemUpdateFeed() {
    if (auto maker = updateFeedMaker()) return maker();
    return std::make_shared<UnavailableUpdateFeed>();
}

}  // namespace

std::shared_ptr<UsbRegistry> makeUsbRegistry() {
    if (auto studio = simulatedStudio()) return std::make_shared<SimUsbRegistry>(studio);
    if (auto* live = liveServices(); live && live->usbRegistry) return live->usbRegistry();
    return std::make_shared<LinuxUsbRegistry>();
}

std::shared_ptr<ProcessTable> makeProcessTable() {
    if (auto studio = simulatedStudio()) return std::make_shared<SimProcessTable>(studio);
    return std::make_shared<LinuxProcessTable>();
}

std::shared_ptr<PowerEvents> makePowerEvents() {
    if (auto studio = simulatedStudio()) return std::make_shared<SimPowerEvents>(studio);
    if (auto* live = liveServices(); live && live->powerEvents) return live->powerEvents();
    return std::make_shared<UnavailablePowerEvents>();
}

// makeMidiSystem() and makeAudioSystem() have files of their own: only programs that call them load ALSA
// and PipeWire.

std::shared_ptr<LoginItems> makeLoginItems(const std::string& agentPath) {
    if (auto studio = simulatedStudio()) return std::make_shared<SimLoginItems>(studio);
    if (auto* live = liveServices(); live && live->loginItems) return live->loginItems(agentPath);
    return std::make_shared<UnavailableLoginItems>();
}

std::shared_ptr<Notifier> makeNotifier() {
    if (auto studio = simulatedStudio()) return std::make_shared<SimNotifier>(studio);
    if (auto* live = liveServices(); live && live->notifier) return live->notifier();
    return std::make_shared<UnavailableNotifier>();
}

std::shared_ptr<UpdateFeed> makeUpdateFeed() {
    if (auto studio = simulatedStudio()) return std::make_shared<SimUpdateFeed>(studio, systemUpdateFeed());
    return systemUpdateFeed();
}

std::string audioDaemonProcess() {
    // The simulated studio's processes are those of its recorded studio, whose audio daemon is coreaudiod.
    if (SimSession::shared()) return "coreaudiod";
    return "pipewire";
}

CommandLine overloadStreamCommand() {
    if (auto studio = SimSession::shared(); studio && studio->initial().overloadStream)
        return *studio->initial().overloadStream;
    return {"/usr/bin/log",
            {"stream", "--style", "compact", "--predicate",
             "process == \"coreaudiod\" AND eventMessage CONTAINS \"issue_type\""}};
}

}  // namespace roomtrace
