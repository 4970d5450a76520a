// This maker has a file of its own, so that only programs that call it link and load its library.
#include "Platform/Platform.hpp"
#include "Platform/linux/LinuxMidiSystem.hpp"
#include "Platform/sim/SimMidiSystem.hpp"
#include "Platform/sim/SimSession.hpp"

namespace roomtrace {

std::shared_ptr<MidiSystem> PlatformServices::midiSystem() const {
    if (auto studio = playing()) return std::make_shared<SimMidiSystem>(studio);
    return std::make_shared<LinuxMidiSystem>(loop_);
}

}  // namespace roomtrace
