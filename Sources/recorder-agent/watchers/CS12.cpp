/*
 * Turns raw MIDI input into logged button presses and a judgement of whether the transport
 * followed them. Two input ports scan their packets on the MIDI thread and post what matters to
 * the main thread, where press() and clockBatch() update the state. A Stop or Play press opens a
 * check holding the clock's state at that moment; clockBatch() adds transport messages to it, and
 * finishPress() compares before and after when the window ends or another such press cuts it
 * short. Timers look for sources again, so devices and Logic may come and go. Apart from the
 * atomic link count, the callbacks touch no shared state directly.
 */
#include "watchers/CS12.hpp"

#include <algorithm>

#include "CS12Device.hpp"
#include "EventKinds.hpp"
#include "PressVerdict.hpp"
#include "watchers/DeviceSources.hpp"

namespace roomtrace::agent {

namespace {
// Upper limit on the bytes scanned in one packet; of a 300-byte packet, the last 44 are ignored.
constexpr std::size_t maxPacketBytes = 256;
constexpr double repeatWithin = 0.25;
constexpr double pressWindow = 1.5;
// MIDI clock sends 24 ticks per quarter note, about 21 ms apart at 120 BPM, so half a second
// without one spans many missed ticks.
constexpr double clockFresh = 0.5;
constexpr const char* logicVirtualOut = "Logic Pro Virtual Out";

std::size_t scanned(const MidiPacket& packet) { return std::min(packet.bytes.size(), maxPacketBytes); }
}  // namespace

CS12Watch::CS12Watch(Log& log, Runtime& runtime, MidiSystem* midi, int midiStatus, Notifier* notifier)
    : log_(log), runtime_(runtime), midi_(midi), midiStatus_(midiStatus), notifier_(notifier) {}

void CS12Watch::setUpListening() {
    if (midi_ && midiStatus_ == 0) {
        auto result = midi_->createInputPort(
            "cs12-listen", [this](const std::vector<MidiPacket>& packets, std::uint64_t connection) {
                Scan scan = scanCS12(packets);
                // The link count is atomic, so it grows here on the MIDI thread: the surface sends its
                // link message many times a second, and only presses are worth waking the main thread.
                for (int i = 0; i < scan.linkMessages; ++i) linkMessage();
                if (scan.presses.empty()) return;
                // press() uses this value as a key into cs12Entity_, so a connection must carry
                // its source's ref; an unmatched value falls back to the short name.
                auto source = static_cast<MidiRef>(connection);
                runtime_.post([this, source, presses = std::move(scan.presses)] {
                    for (auto cc : presses) press(source, cc);
                });
            });
        cs12Status_ = result.status;
        cs12Port_ = result.ref;
    } else {
        cs12Status_ = portStatusWithoutClient(midiStatus_);
    }
    // Started even when there is no port, because connectCS12() checks the status and midi_ itself
    // on each call.
    reconnectTimer_ = runtime_.every(reconnectPeriod, [this] { connectCS12(); });
}

void CS12Watch::setUpLinkRate() {
    linkTimer_ = runtime_.every(linkRatePeriod, [this] { linkTick(); });
}

void CS12Watch::setUpClock() {
    if (midi_ && midiStatus_ == 0) {
        auto result = midi_->createInputPort(
            "clock-listen", [this](const std::vector<MidiPacket>& packets, std::uint64_t) {
                ClockScan scan = scanClock(packets);
                // Batches holding neither a tick nor a transport message are dropped here, so they
                // don't wake the main thread. Several ticks in one batch become a single flag.
                if (!scan.tick && scan.names.empty()) return;
                runtime_.post([this, scan = std::move(scan)] { clockBatch(scan.tick, scan.names); });
            });
        clockStatus_ = result.status;
        clockPort_ = result.ref;
    } else {
        clockStatus_ = portStatusWithoutClient(midiStatus_);
    }
    clockTimer_ = runtime_.every(clockReconnectPeriod, [this] { connectClock(); });
}

CS12Watch::Scan CS12Watch::scanCS12(const std::vector<MidiPacket>& packets) {
    Scan scan;
    for (const auto& packet : packets) {
        std::size_t length = scanned(packet);
        const auto& b = packet.bytes;
        if (length < 3) continue;
        std::size_t i = 0;
        // Written as i + 2 < length so that a whole three-byte message fits and nothing is
        // subtracted from an unsigned length.
        while (i + 2 < length) {
            // The mask drops the channel, so a control change counts on all 16. B0 31 7F yields a
            // press of 0x31 and skips three bytes.
            if ((b[i] & 0xF0) == 0xB0) {
                if (b[i + 2] == 127) {
                    scan.presses.push_back(b[i + 1]);
                    i += 3;
                } else {
                    // A value other than 127 is not a press. Moving on one byte is enough, because
                    // data bytes lie below 0x80 and can't match a status byte.
                    i += 1;
                }
            } else if (b[i] == 0xF0) {
                // The length test comes first, as it guards the read of b[i + 7]. The bytes at
                // offsets 4 and 5 may have any value.
                if (length - i >= 8 && b[i + 1] == 0x00 && b[i + 2] == 0x01 && b[i + 3] == 0x77 &&
                    b[i + 6] == 0x0F && b[i + 7] == 0x7E)
                    ++scan.linkMessages;
                // Leaves this packet at the first SysEx start, matched or not, so its contents are
                // not read as presses. A packet therefore adds at most one link message.
                break;
            } else {
                i += 1;
            }
        }
    }
    return scan;
}

CS12Watch::ClockScan CS12Watch::scanClock(const std::vector<MidiPacket>& packets) {
    ClockScan scan;
    for (const auto& packet : packets) {
        std::size_t length = scanned(packet);
        // Looks at single bytes without parsing messages. That works because these are all status
        // bytes, while the two data bytes after 0xF2 lie below 0x80. The names keep their order of
        // arrival, and clockBatch() compares them by their exact text.
        for (std::size_t i = 0; i < length; ++i) {
            switch (packet.bytes[i]) {
                case 0xF2:
                    scan.names.emplace_back("SPP");
                    break;
                case 0xFA:
                    scan.names.emplace_back("Start");
                    break;
                case 0xFB:
                    scan.names.emplace_back("Continue");
                    break;
                case 0xFC:
                    scan.names.emplace_back("Stop");
                    break;
                case 0xF8:
                    scan.tick = true;
                    break;
                default:
                    break;
            }
        }
    }
    return scan;
}

std::set<MidiRef> CS12Watch::currentSources() const {
    auto list = midi_ ? midi_->sources() : std::vector<MidiRef>{};
    return {list.begin(), list.end()};
}

void CS12Watch::connectCS12() {
    if (cs12Status_ != 0 || !midi_) return;
    connectDeviceSources(*midi_, cs12Port_, cs12Connected_,
                         [this](MidiRef source, MidiRef entity, const std::string& deviceName) {
                             // The callback both chooses the source and records its display name:
                             // the entity's name, else the source's own, else the short name. An
                             // entry is made before any connection exists, which is why
                             // writeListening() also checks cs12Connected_.
                             if (!CS12Device::isMidiName(deviceName)) return false;
                             auto display = midi_->stringProperty(entity, MidiProperty::name);
                             if (!display) display = midi_->stringProperty(source, MidiProperty::name);
                             cs12Entity_[source] = display.value_or(std::string(CS12Device::shortName));
                             return true;
                         });
}

void CS12Watch::writeListening() {
    if (cs12Status_ != 0) {
        log_.write(EventKind::cs12Listen, {"FAILED " + std::to_string(cs12Status_)});
        return;
    }
    std::vector<std::string> names;
    for (const auto& [ref, name] : cs12Entity_)
        if (cs12Connected_.contains(ref)) names.push_back(name);
    // The map is ordered by ref, so the names are sorted to make the line independent of ref
    // values.
    std::sort(names.begin(), names.end());
    std::string joined;
    for (const auto& name : names) joined += (joined.empty() ? "" : ", ") + name;
    log_.write(EventKind::cs12Listen,
               {"listening on " + std::to_string(cs12Connected_.size()) + " CS12 sources: " + joined});
}

void CS12Watch::connectClock() {
    if (clockStatus_ != 0 || !midi_) return;
    auto sources = midi_->sources();
    std::set<MidiRef> present(sources.begin(), sources.end());
    // Vanished sources are forgotten before new ones are connected. If Logic's old source has gone
    // and a new one is already there, the set is still empty for a moment, and the next line
    // clears the flag that belonged to the earlier source.
    std::erase_if(clockConnected_, [&](MidiRef ref) { return !present.contains(ref); });
    if (clockConnected_.empty()) clockSeenThisLogic_ = false;
    for (MidiRef source : sources) {
        if (clockConnected_.contains(source)) continue;
        if (midi_->stringProperty(source, MidiProperty::name) != logicVirtualOut) continue;
        // Only a successful connection is remembered, so a failed one is tried again at the next
        // timer call.
        if (midi_->connectSource(clockPort_, source, 0) == 0) clockConnected_.insert(source);
    }
}

bool CS12Watch::clockRunning() const {
    // With a tick at 10.0 the clock runs at 10.3 but no longer at 10.5. A Stop at 10.1 ends it at
    // once. The comparison with lastStop_ is strict because clockBatch() gives a tick and a Stop
    // from one batch the same time, and that must read as stopped.
    double now = runtime_.now();
    // Running: a tick not long ago, and no Stop since it.
    return lastClock_ && now - *lastClock_ < clockFresh && (!lastStop_ || *lastClock_ > *lastStop_);
}

void CS12Watch::press(MidiRef source, std::uint8_t cc) {
    double now = runtime_.now();
    auto entity = cs12Entity_.find(source);
    std::string name = entity != cs12Entity_.end() ? entity->second : std::string(CS12Device::shortName);
    std::string key = name + "/" + std::to_string(cc);
    // The key is the name and controller, such as a name followed by "/49" for 0x31, so one button
    // reported by two sources of the same name counts once. Time runs from the last accepted
    // press: of presses at 0, 0.2 and 0.4 s, the second is dropped and the third accepted.
    if (auto last = cs12Last_.find(key); last != cs12Last_.end() && now - last->second <= repeatWithin)
        return;
    cs12Last_[key] = now;
    auto button = cs12Names_.find(cc);
    log_.write(EventKind::cs12Press,
               {name, "cc " + std::to_string(cc), button != cs12Names_.end() ? button->second : ""});
    if (cc == ccStop || cc == ccPlay) checkTransport(cc);
}

void CS12Watch::checkTransport(std::uint8_t cc) {
    if (pending_) {
        // Only one check is open at a time. The earlier one is moved out and judged before the new
        // one is made, so it keeps the messages gathered so far and the new one starts with none.
        PressCheck cut = std::move(*pending_);
        pending_.reset();
        finishPress(cut, std::string(press::cutWindow));
    }
    ++pressSeq_;
    pending_ = PressCheck{pressSeq_, cc, clockRunning(), clockSeenThisLogic_, {}};
    std::int64_t id = pressSeq_;
    runtime_.later(pressWindow, [this, id] {
        // An earlier press's timer still fires after its check was cut, and the id tells it so.
        // With Play at 0 s (id 1) and Stop at 1 s (id 2), the timer at 1.5 s finds id 2 and does
        // nothing; the Stop is judged at 2.5 s.
        if (!pending_ || pending_->id != id) return;
        PressCheck done = std::move(*pending_);
        pending_.reset();
        finishPress(done, std::string(press::fullWindow));
    });
}

void CS12Watch::clockBatch(bool tick, const std::vector<std::string>& names) {
    double now = runtime_.now();
    if (tick) {
        lastClock_ = now;
        clockSeenThisLogic_ = true;
    }
    // Finds the newest message that isn't a song position, since only the final state of the batch
    // matters. "Start, Stop" sets lastStop_, while "Stop, SPP, Continue" leaves it alone.
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
        if (*it == "SPP") continue;
        if (*it == "Stop") lastStop_ = now;
        break;
    }
    if (pending_) pending_->msgs.insert(pending_->msgs.end(), names.begin(), names.end());
}

void CS12Watch::finishPress(const PressCheck& check, const std::string& reason) {
    bool after = clockRunning();
    bool connected = !clockConnected_.empty();
    // The flag is read from the reason's text, so the wording passed by checkTransport() affects
    // the verdict and not just the log.
    bool cutEarly = reason.starts_with("window cut");
    auto verdict = pressVerdict(check.cc, check.before, after, check.seen, check.msgs, connected, cutEarly);
    std::vector<std::string> line{std::string(EventKind::cs12Transport)};
    // Without a verdict the press can't be judged, and the code after this block logs a note in
    // place of an outcome. An alarm adds a second line and a notification to the normal transport
    // line.
    if (verdict) {
        auto fields = press::judgedFields(check.cc, check.before, verdict->outcome, check.msgs, cutEarly);
        line.insert(line.end(), fields.begin(), fields.end());
        log_.write(line);
        if (verdict->alarm) {
            std::vector<std::string> failed{std::string(EventKind::cs12PressFailed)};
            auto more = press::failedFields(check.cc, check.msgs);
            failed.insert(failed.end(), more.begin(), more.end());
            log_.write(failed);
            // A notification that cannot be shown is dropped: the log line above is the record.
            if (notifier_) notifier_->post("Stagewarden", press::failedNotification(check.cc), "Basso");
        }
        return;
    }
    // The order matters: a missing connection explains everything else, so it is tested first.
    // With a connection, no messages and a clock that was seen earlier or runs now, the note is
    // tooSoon; the remaining cases get noClock.
    std::string_view note = !connected                                      ? press::noVirtualOut
                            : (check.msgs.empty() && (check.seen || after)) ? press::tooSoon
                                                                            : press::noClock;
    auto fields = press::unjudgedFields(check.cc, note);
    line.insert(line.end(), fields.begin(), fields.end());
    log_.write(line);
}

// exchange() reads and zeroes the count in one step, so a message arriving on the MIDI thread
// meanwhile falls into the next period and isn't lost. Relaxed order is enough, as the count
// guards no other data. 45 messages in a period give a rate of 4.5.
void CS12Watch::linkTick() {
    // Only the rate is kept: nothing decides when the link counts as lost, so no line is written for a
    // link that goes quiet or comes back.
    linkRate_ = static_cast<double>(linkCount_.exchange(0, std::memory_order_relaxed)) / linkRatePeriod;
}

}  // namespace roomtrace::agent
