#include "Platform/Platform.hpp"

#include <cstdlib>
#include <string>

#include "Platform/linux/LinuxMidiSystem.hpp"
#include "Platform/linux/LinuxProcessTable.hpp"
#include "Platform/linux/LinuxUsbRegistry.hpp"
#include "Platform/sim/SimProcessTable.hpp"
#include "Platform/sim/SimUsbRegistry.hpp"

namespace roomtrace {

namespace {

// The studio file when the process runs in a simulated studio. A named file that cannot be read gives
// an empty studio rather than the real system: a test or demonstration never reaches real hardware.
std::optional<SimStudio> simulatedStudio() {
    const char* file = std::getenv(simStudioVariable);
    if (!file || !*file) return std::nullopt;
    return SimStudio::load(file);
}

}  // namespace

std::shared_ptr<UsbRegistry> makeUsbRegistry() {
    if (auto studio = simulatedStudio())
        return std::make_shared<SimUsbRegistry>(std::move(studio->usbDevices));
    return std::make_shared<LinuxUsbRegistry>();
}

std::shared_ptr<ProcessTable> makeProcessTable() {
    if (auto studio = simulatedStudio()) return std::make_shared<SimProcessTable>(std::move(*studio));
    return std::make_shared<LinuxProcessTable>();
}

std::shared_ptr<MidiSystem> makeMidiSystem() { return std::make_shared<LinuxMidiSystem>(); }

}  // namespace roomtrace
