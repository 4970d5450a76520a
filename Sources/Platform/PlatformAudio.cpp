// These factories have a file of their own, so that only programs that call them link and load PipeWire.
#include <mutex>

#include "Platform/Platform.hpp"
#include "Platform/linux/LinuxAudioSystem.hpp"
#include "Platform/sim/SimAudioSystem.hpp"
#include "Platform/sim/SimSession.hpp"

namespace roomtrace {

namespace {

// One connection to the PipeWire server per process, shared by the audio devices and the overload
// reports while either is in use: each connection costs a thread and the client's memory.
std::shared_ptr<LinuxAudioSystem> sharedPipeWire() {
    static std::mutex mutex;
    static std::weak_ptr<LinuxAudioSystem> shared;
    std::lock_guard lock(mutex);
    if (auto existing = shared.lock()) return existing;
    auto made = std::make_shared<LinuxAudioSystem>();
    shared = made;
    return made;
}

}  // namespace

std::shared_ptr<AudioSystem> makeAudioSystem() {
    if (auto studio = SimSession::shared()) {
        studio->startScript();
        return std::make_shared<SimAudioSystem>(studio);
    }
    return sharedPipeWire();
}

OverloadFeed makeOverloadFeed() {
    if (SimSession::shared()) return overloadStreamCommand();
    return std::shared_ptr<OverloadSource>(sharedPipeWire());
}

}  // namespace roomtrace
