/*
 * Packets arrive in the input port's callback, which notes the time, splits them into messages and
 * posts the result to the runtime. heard() then feeds the detector and writes one line per
 * finding. connectEcho() runs on the timer that setUp() starts; it connects new sources and fills
 * the name table that heard() reads.
 */
#include "watchers/LoopListen.hpp"

#include <algorithm>
#include <span>

#include "CS12Device.hpp"
#include "EventKinds.hpp"
#include "watchers/DeviceSources.hpp"

namespace roomtrace::agent {

namespace {
constexpr std::size_t maxPacketBytes = 256;
}

LoopListen::LoopListen(Log& log, Runtime& runtime, MidiSystem* midi, int midiStatus)
    : log_(log), runtime_(runtime), midi_(midi), midiStatus_(midiStatus) {}

void LoopListen::setUp() {
    if (midi_ && midiStatus_ == 0) {
        auto result = midi_->createInputPort(
            "loop-listen", [this](const std::vector<MidiPacket>& packets, std::uint64_t connection) {
                // connectDeviceSources() passes each source as its own connection value, so the
                // value that comes back is the source.
                auto source = static_cast<MidiRef>(connection);
                auto messages = split(source, packets);
                if (messages.empty()) return;
                // Taken here and not in the posted work, so that a wait in the queue does not
                // shift the time the detector sees.
                double at = runtime_.now();
                runtime_.post(
                    [this, source, messages = std::move(messages), at] { heard(source, messages, at); });
            });
        status_ = result.status;
        port_ = result.ref;
    } else {
        status_ = portStatusWithoutClient(midiStatus_);
    }
    // No count is ever -1, so the first pass that gets through to the count writes its line even
    // with 0 sources.
    listening_ = -1;
    reconnectTimer_ = runtime_.every(reconnectPeriod, [this] { connectEcho(); });
}

std::vector<MidiBytes> LoopListen::split(MidiRef source, const std::vector<MidiPacket>& packets) {
    std::vector<MidiBytes> messages;
    std::lock_guard lock(runningLock_);
    // A source not seen before starts at 0. The value outlives the call because MIDI lets a
    // message leave out a status byte equal to the last one, even across packets, and sources must
    // not share it.
    std::uint8_t& running = running_[source];
    for (const auto& packet : packets) {
        std::span<const std::uint8_t> bytes(packet.bytes.data(),
                                            std::min(packet.bytes.size(), maxPacketBytes));
        auto found = MIDIEcho::voice(bytes, running);
        for (auto& message : found) messages.push_back(std::move(message));
    }
    return messages;
}

void LoopListen::heard(MidiRef source, const std::vector<MidiBytes>& messages, double at) {
    auto named = names_.find(source);
    const std::string name = named != names_.end() ? named->second : "?";
    for (const auto& message : messages) {
        for (const auto& finding : watch_.feed(name, message, at)) {
            std::vector<std::string> line{std::string(
                finding.kind == EchoWatch::Finding::Kind::echo ? EventKind::midiEcho : EventKind::midiLoop)};
            auto fields = finding.fields();
            // Five fields go out as they are; any other number is cut or padded to two, so a
            // finding with one field still gets an empty second one.
            if (fields.size() == 5) {
                line.insert(line.end(), fields.begin(), fields.end());
            } else {
                line.push_back(fields.empty() ? "" : fields[0]);
                line.push_back(fields.size() > 1 ? fields[1] : "");
            }
            log_.write(line);
        }
    }
}

void LoopListen::connectEcho() {
    if (status_ != 0 || !midi_) return;
    connectDeviceSources(*midi_, port_, connected_,
                         [this](MidiRef source, MidiRef, const std::string& deviceName) {
                             if (CS12Device::isMidiName(deviceName)) return false;
                             auto name = midi_->stringProperty(source, MidiProperty::displayName);
                             if (!name) name = midi_->stringProperty(source, MidiProperty::name);
                             // Noted before the connection is tried, so the name is there when the
                             // first message is handled. A source that then fails to connect stays
                             // out of the list below, which goes by connected_.
                             names_[source] = name.value_or(deviceName);
                             return true;
                         });
    auto n = static_cast<long>(connected_.size());
    if (n == listening_) return;
    listening_ = n;
    std::vector<std::string> names;
    for (MidiRef ref : connected_)
        if (auto it = names_.find(ref); it != names_.end()) names.push_back(it->second);
    // connected_ is ordered by reference; sorting by name makes the text independent of the
    // reference values.
    std::sort(names.begin(), names.end());
    std::string joined;
    for (const auto& name : names) joined += (joined.empty() ? "" : ", ") + name;
    log_.write(EventKind::loopListen, {std::to_string(n) + " sources", joined});
}

}  // namespace roomtrace::agent
