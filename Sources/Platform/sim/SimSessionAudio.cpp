// The simulated studio's audio devices while the script plays.

#include "Platform/sim/SimSession.hpp"

namespace roomtrace {

// Returns a copy made under the lock, so the caller can go through it while the script adds or
// removes devices.
std::vector<AudioDeviceInfo> SimSession::audioDevices() const {
    std::lock_guard lock(mutex_);
    return audio_;
}

std::optional<AudioDeviceInfo> SimSession::audioDevice(AudioDeviceId id) const {
    std::lock_guard lock(mutex_);
    for (const auto& device : audio_)
        if (device.id == id) return device;
    return std::nullopt;
}

std::optional<AudioDeviceId> SimSession::defaultOutput() const {
    std::lock_guard lock(mutex_);
    return defaultOutput_;
}

std::optional<AudioDeviceId> SimSession::defaultInput() const {
    std::lock_guard lock(mutex_);
    return defaultInput_;
}

// Nothing here takes a listener out again; once its context is gone, simPost drops the calls meant
// for it.
void SimSession::watchAudio(const SimContext& context, AudioSystem::ChangeHandler handler) {
    std::lock_guard lock(mutex_);
    audioListeners_.push_back({context, std::move(handler)});
}

// Takes no lock itself: the caller must hold mutex_, which is not recursive. The pointer leads
// into audio_, so use it before the next add or removal.
AudioDeviceInfo* SimSession::audioByUid(const std::string& uid) {
    for (auto& device : audio_)
        if (device.uid == uid) return &device;
    return nullptr;
}

std::optional<AudioDeviceId> SimSession::audioIdOf(const std::optional<std::string>& uid) const {
    if (!uid) return std::nullopt;
    for (const auto& device : audio_)
        if (device.uid == *uid) return device.id;
    return std::nullopt;
}

// Runs with mutex_ held by playAudio. Each handler is copied into a posted call instead of being
// called here, so a handler may call audioDevices() without blocking on that lock.
void SimSession::notifyAudio(const AudioChange& change) {
    for (const auto& listener : audioListeners_)
        simPost(loop_, listener.context, [handler = listener.handler, change] { handler(change); });
}

// The lock covers the whole step, so readers on other threads see the devices either before or
// after it, not halfway through.
void SimSession::playAudio(const SimStep& step) {
    std::lock_guard lock(mutex_);
    auto missing = [&](const std::string& uid) { stepProblem(step, "no audio device \"" + uid + "\""); };
    auto withDevice = [&](const std::string& uid, auto change) {
        if (AudioDeviceInfo* device = audioByUid(uid))
            change(*device);
        else
            missing(uid);
    };
    using P = AudioProperty;
    // The uid is dereferenced unchecked, so an add step must carry one. A uid already in the list
    // is reported and changes nothing.
    if (auto* add = std::get_if<simstep::AudioAdd>(&step.action)) {
        if (audioByUid(*add->device.uid))
            return stepProblem(step, "audio device \"" + *add->device.uid + "\" exists already");
        AudioDeviceInfo device = add->device;
        bool taken = std::any_of(audio_.begin(), audio_.end(),
                                 [&](const auto& other) { return other.id == device.id; });
        // A wished id is kept only if it is nonzero, unused and not below nextAudioId_. With
        // nextAudioId_ at 5, a wish for 3 becomes 5, while 9 stays 9 and the next add starts at
        // 10. This keeps ids of removed devices from coming back.
        if (device.id == 0 || taken || device.id < nextAudioId_) device.id = nextAudioId_;
        nextAudioId_ = device.id + 1;
        audio_.push_back(std::move(device));
        // Id 0 marks a change to the system as a whole, which is why no device may have it.
        notifyAudio({0, P::deviceList});
    } else if (auto* remove = std::get_if<simstep::AudioRemove>(&step.action)) {
        // The id is looked up before the erase because the defaults are compared with it
        // afterwards.
        auto id = audioIdOf(remove->uid);
        if (!id) return missing(remove->uid);
        std::erase_if(audio_, [&](const auto& device) { return device.id == *id; });
        notifyAudio({0, P::deviceList});
        // The comma keeps both the reset and the notification under the condition. No other device
        // takes over as default.
        if (defaultOutput_ == id) defaultOutput_.reset(), notifyAudio({0, P::defaultOutput});
        if (defaultInput_ == id) defaultInput_.reset(), notifyAudio({0, P::defaultInput});
    } else if (auto* defaults = std::get_if<simstep::AudioDefault>(&step.action)) {
        // The tuples hold pointers, so writing through current changes the session's own fields.
        // An unknown output is reported and the input is still applied.
        for (auto [uid, current, property] :
             {std::tuple{&defaults->output, &defaultOutput_, P::defaultOutput},
              std::tuple{&defaults->input, &defaultInput_, P::defaultInput}}) {
            // A side the step does not name keeps its present default.
            if (!*uid) continue;
            auto id = audioIdOf(*uid);
            if (!id) {
                missing(**uid);
                continue;
            }
            *current = id;
            notifyAudio({0, property});
        }
    } else if (auto* rate = std::get_if<simstep::AudioRate>(&step.action)) {
        withDevice(rate->uid, [&](AudioDeviceInfo& device) {
            device.nominalRate = rate->rate;
            notifyAudio({device.id, P::nominalRate});
        });
    } else if (auto* clock = std::get_if<simstep::AudioClock>(&step.action)) {
        withDevice(clock->uid, [&](AudioDeviceInfo& device) {
            device.clockSourceId = clock->id;
            device.clockSourceName = clock->name;
            notifyAudio({device.id, P::clockSource});
        });
    } else if (auto* aggregate = std::get_if<simstep::AudioAggregate>(&step.action)) {
        withDevice(aggregate->uid, [&](AudioDeviceInfo& device) {
            // The flag is set even when the step names neither a main device nor members, and has
            // no notification of its own.
            device.isAggregate = true;
            if (aggregate->main) {
                device.mainSubDeviceUid = aggregate->main;
                notifyAudio({device.id, P::aggregateMain});
            }
            if (aggregate->members) {
                device.members = *aggregate->members;
                notifyAudio({device.id, P::aggregateMembers});
            }
        });
    } else if (auto* dead = std::get_if<simstep::AudioDead>(&step.action)) {
        withDevice(dead->uid, [&](AudioDeviceInfo& device) {
            // The device stays in audio_, and remains the default if it was.
            device.alive = false;
            notifyAudio({device.id, P::alive});
        });
    } else if (auto* overload = std::get_if<simstep::AudioOverload>(&step.action)) {
        withDevice(overload->uid, [&](AudioDeviceInfo& device) {
            // An overload changes no stored state; the count exists only in the notification.
            notifyAudio({device.id, P::processorOverload, overload->count});
        });
    }
}

}  // namespace roomtrace
