/*
 * Keeps a remembered picture of the audio devices and writes a log line where the system's present
 * state differs from it. snapshot() fills known_ and the two default names, logs them, and only
 * then registers changed() as the listener. From there changed() sends list and default changes to
 * systemChanged(), which compares everything again, and handles other properties for the one
 * device named. The describing helpers ask audio_ afresh on every call, while known_ holds the old
 * values shown on the left of "->". Overloads are only counted as they come, and a timer writes
 * out the sums.
 */
#include "watchers/AudioDevices.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <vector>

#include "EventKinds.hpp"

namespace roomtrace::agent {

namespace {
// Cuts the fraction off, so 44100.7 becomes "44100". NaN and infinity become 0 first, because
// converting them to an integer is undefined in C++.
std::string hertz(double rate) {
    return std::to_string(static_cast<long long>(std::isfinite(rate) ? std::trunc(rate) : 0));
}
std::string fallbackName(AudioDeviceId id) { return "device " + std::to_string(id); }
}  // namespace

AudioDevices::AudioDevices(Log& log, Runtime& runtime, AudioSystem& audio)
    : log_(log), runtime_(runtime), audio_(audio) {}

void AudioDevices::setUp() {
    summaryTimer_ = runtime_.every(overloadSummaryPeriod, [this] { overloadSummary(); });
}

std::string AudioDevices::name(AudioDeviceId id) const {
    auto info = audio_.device(id);
    return info && info->name ? *info->name : fallbackName(id);
}

// Goes from the best answer to the weakest: "-" without a device or a clock source id, then the
// source's name, then its number, as in "source 3".
std::string AudioDevices::clock(AudioDeviceId id) const {
    auto info = audio_.device(id);
    if (!info || !info->clockSourceId) return "-";
    if (info->clockSourceName) return *info->clockSourceName;
    return "source " + std::to_string(*info->clockSourceId);
}

std::string AudioDevices::aggClock(AudioDeviceId id) const {
    auto info = audio_.device(id);
    std::string uid = info && info->mainSubDeviceUid ? *info->mainSubDeviceUid : "";
    // Aggregates name their main sub-device by UID, so the present devices are searched for the
    // one that carries it, to log a readable name. If none does, the UID itself is returned, or
    // "-" when it is empty.
    for (AudioDeviceId other : audio_.devices()) {
        auto candidate = audio_.device(other);
        if (candidate && candidate->uid && *candidate->uid == uid)
            return candidate->name ? *candidate->name : fallbackName(other);
    }
    return uid.empty() ? "-" : uid;
}

std::string AudioDevices::aggMembers(AudioDeviceId id) const {
    auto info = audio_.device(id);
    if (!info) return "";
    std::string text;
    for (const auto& member : info->members) {
        // Drift compensation has three states, and an unset one must be tested before it is
        // dereferenced. Two members could read "Mic (drift-corr on); device ? (drift ?)".
        std::string drift = !member.driftCompensation   ? "drift ?"
                            : *member.driftCompensation ? "drift-corr on"
                                                        : "drift-corr off";
        if (!text.empty()) text += "; ";
        text += member.name.value_or("device ?") + " (" + drift + ")";
    }
    return text;
}

// A rate of 0 stands for one that could not be read. agg stays empty for anything not reported as
// an aggregate.
AudioDevices::Known AudioDevices::describe(AudioDeviceId id) const {
    auto info = audio_.device(id);
    Known known{name(id), info && info->nominalRate ? *info->nominalRate : 0, clock(id), ""};
    if (info && info->isAggregate.value_or(false)) known.agg = aggClock(id);
    return known;
}

std::string AudioDevices::defaultName(bool output) const {
    auto id = output ? audio_.defaultOutput() : audio_.defaultInput();
    return id ? name(*id) : "?";
}

void AudioDevices::deviceList() {
    auto list = audio_.devices();
    std::set<AudioDeviceId> present(list.begin(), list.end());
    for (AudioDeviceId id : list) {
        if (known_.contains(id)) continue;
        Known known = describe(id);
        known_[id] = known;
        // On the first pass each device is new, and snapshot() lists them itself, so add lines
        // start only once primed_ is set.
        if (primed_)
            log_.write(EventKind::audioDeviceAdd,
                       {known.name, hertz(known.rate) + " Hz", "clock " + known.clock});
    }
    // erase() returns the next iterator, so the loop steps forward only when it keeps an entry;
    // incrementing an erased iterator would be undefined.
    for (auto it = known_.begin(); it != known_.end();) {
        if (present.contains(it->first)) {
            ++it;
            continue;
        }
        // The name comes from the stored entry, since a device that has left the list may no
        // longer be there to ask.
        log_.write(EventKind::audioDeviceRemove, {it->second.name});
        it = known_.erase(it);
    }
}

void AudioDevices::snapshot() {
    deviceList();
    std::vector<std::pair<AudioDeviceId, Known>> sorted(known_.begin(), known_.end());
    // known_ is ordered by id, so a copy is sorted for the log. The stable sort leaves devices
    // with equal names in id order.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& a, const auto& b) { return a.second.name < b.second.name; });
    for (const auto& [id, known] : sorted) {
        auto info = audio_.device(id);
        if (info && info->isAggregate.value_or(false))
            log_.write(EventKind::audioPresent, {known.name, hertz(known.rate) + " Hz",
                                                 "aggregate, clock " + known.agg, aggMembers(id)});
        else
            log_.write(EventKind::audioPresent,
                       {known.name, hertz(known.rate) + " Hz", "clock " + known.clock});
    }
    defaultOut_ = defaultName(true);
    defaultIn_ = defaultName(false);
    log_.write(EventKind::audioDefaults, {"output " + defaultOut_, "input " + defaultIn_});
    primed_ = true;
    // Listening starts last, so that the first change is compared with a filled known_ and real
    // default names. With empty defaults, systemChanged() would log a switch from nothing.
    audio_.watch([this](const AudioChange& change) { changed(change); });
}

// Serves three properties alike by comparing the list and both defaults each time, so it doesn't
// matter which one was reported. The list goes first, which puts a new device's add line before
// the line that makes it the default.
void AudioDevices::systemChanged() {
    deviceList();
    if (auto now = defaultName(true); now != defaultOut_) {
        log_.write(EventKind::defaultOutput, {defaultOut_ + " -> " + now});
        defaultOut_ = now;
    }
    if (auto now = defaultName(false); now != defaultIn_) {
        log_.write(EventKind::defaultInput, {defaultIn_ + " -> " + now});
        defaultIn_ = now;
    }
}

void AudioDevices::changed(const AudioChange& change) {
    switch (change.property) {
        case AudioProperty::deviceList:
        case AudioProperty::defaultOutput:
        case AudioProperty::defaultInput:
            systemChanged();
            return;
        default:
            break;
    }
    AudioDeviceId id = change.device;
    auto it = known_.find(id);
    // Null for a device not yet in known_. The change is then logged without the equality check,
    // with "?" or 0 as the old value, and no entry is made, so deviceList() can still report the
    // device as added.
    Known* known = it != known_.end() ? &it->second : nullptr;
    std::string deviceName = known ? known->name : name(id);
    switch (change.property) {
        case AudioProperty::aggregateMain:
        case AudioProperty::aggregateMembers: {
            // Both aggregate properties come down to the resolved clock name. For a known device a
            // line is written only if that name differs from the stored one; the members are added
            // as detail.
            std::string now = aggClock(id);
            if (known && now == known->agg) return;
            log_.write(EventKind::aggregateClock,
                       {deviceName, "clock " + (known ? known->agg : "?") + " -> " + now, aggMembers(id)});
            if (known) known->agg = now;
            return;
        }
        case AudioProperty::clockSource: {
            std::string now = clock(id);
            if (known && now == known->clock) return;
            log_.write(EventKind::clockSource, {deviceName, (known ? known->clock : "?") + " -> " + now});
            if (known) known->clock = now;
            return;
        }
        case AudioProperty::nominalRate: {
            auto info = audio_.device(id);
            double now = info && info->nominalRate ? *info->nominalRate : 0;
            // Repeated notices of the same rate end here. A move from 44100 to 48000 is logged as
            // "44100 -> 48000 Hz", and storing the new rate below makes the next comparison start
            // from 48000.
            if (known && now == known->rate) return;
            log_.write(EventKind::sampleRate,
                       {deviceName, hertz(known ? known->rate : 0) + " -> " + hertz(now) + " Hz"});
            if (known) known->rate = now;
            return;
        }
        case AudioProperty::processorOverload:
            // A notice with a count of 0 or less still counts as one overload. The sums are keyed
            // by name, so devices sharing a name share a sum.
            overloads_[deviceName] += std::max(change.count, 1);
            return;
        case AudioProperty::alive: {
            auto info = audio_.device(id);
            // Only an explicit "not alive" is logged; a device that is gone or has no alive value
            // gives no line.
            if (info && info->alive && !*info->alive) log_.write(EventKind::deviceDead, {deviceName});
            return;
        }
        default:
            return;
    }
}

void AudioDevices::overloadSummary() {
    for (const auto& [name, count] : overloads_)
        log_.write(EventKind::deviceOverload, {name, std::to_string(count)});
    // Each summary covers only the time since the one before, and a period without overloads
    // writes nothing.
    overloads_.clear();
}

}  // namespace roomtrace::agent
