// These makers have a file of their own, so that only programs that call them link and load PipeWire.
#include "Platform/Platform.hpp"
#include "Platform/linux/LinuxAudioSystem.hpp"
#include "Platform/sim/SimAudioSystem.hpp"
#include "Platform/sim/SimSession.hpp"

namespace roomtrace {

std::shared_ptr<LinuxAudioSystem> PlatformServices::pipeWire() const {
    std::lock_guard lock(shared_->mutex);
    if (auto existing = shared_->pipeWire.lock()) return existing;
    auto made = std::make_shared<LinuxAudioSystem>(loop_);
    shared_->pipeWire = made;
    return made;
}

std::shared_ptr<AudioSystem> PlatformServices::audioSystem() const {
    if (auto studio = playing()) return std::make_shared<SimAudioSystem>(studio);
    return pipeWire();
}

OverloadFeed PlatformServices::overloadFeed() const {
    if (studio()) return overloadStreamCommand();
    return std::shared_ptr<OverloadSource>(pipeWire());
}

}  // namespace roomtrace
