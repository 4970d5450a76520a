// This factory has a file of its own, so that only programs that call it link and load its library.
#include "Platform/Platform.hpp"
#include "Platform/linux/LinuxAudioSystem.hpp"
#include "Platform/sim/SimAudioSystem.hpp"
#include "Platform/sim/SimSession.hpp"

namespace roomtrace {

std::shared_ptr<AudioSystem> makeAudioSystem() {
    if (auto studio = SimSession::shared()) {
        studio->startScript();
        return std::make_shared<SimAudioSystem>(studio);
    }
    return std::make_shared<LinuxAudioSystem>();
}

}  // namespace roomtrace
