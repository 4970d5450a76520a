/*
 * Finds MIDI loops by sending a numbered tag to one destination after another and listening on the
 * usable sources for its return. The read handler only collects tags in a locked list; after the
 * last wait, run() matches them to destinations by index and to sources by connection value.
 * Sources must be connected before the first send, or an early echo would be missed. The same run
 * number in every tag keeps echoes of other runs out of the result.
 */
#include "EchoRun.hpp"

#include <chrono>
#include <cmath>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "ProcListing.hpp"

namespace roomtrace::EchoRun {

namespace {

constexpr const char* logicOpen =
    "Logic Pro is open. Quit it first: opening a MIDI client can make Logic reset the CS12.";
constexpr const char* noMidi = "Could not open the ALSA sequencer.";
constexpr const char* noInput = "Could not open a MIDI input.";
// Only this many bytes at the start of a packet are searched, so a tag beyond them goes unnoticed.
constexpr std::size_t maxPacketBytes = 256;

double wallClock() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void pause(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

// The client's endpoints end with the test, also when it returns early.
struct Disposer {
    // Held by reference, so the MIDI system must outlive this object.
    MidiSystem& midi;
    std::vector<MidiRef> endpoints;
    ~Disposer() {
        for (MidiRef ref : endpoints) midi.disposeEndpoint(ref);
    }
};

}  // namespace

// Describes an endpoint, or gives none when it has no entity or device (a ref of 0 counts as none)
// or is marked offline. An endpoint without the offline property counts as online.
std::optional<EchoTest::Endpoint> endpoint(const MidiSystem& midi, MidiRef ref) {
    auto entity = midi.entityOf(ref);
    if (!entity || *entity == 0) return std::nullopt;
    auto device = midi.deviceOf(*entity);
    if (!device || *device == 0) return std::nullopt;
    if (midi.integerProperty(ref, MidiProperty::offline).value_or(0) != 0) return std::nullopt;
    EchoTest::Endpoint result;
    result.device = midi.stringProperty(*device, MidiProperty::name).value_or("?");
    // The name falls back from the display name to the plain name, then to the device's name,
    // which is itself "?" when missing.
    auto name = midi.stringProperty(ref, MidiProperty::displayName);
    if (!name) name = midi.stringProperty(ref, MidiProperty::name);
    result.name = name.value_or(result.device);
    std::string owner = midi.stringProperty(*device, MidiProperty::driverOwner).value_or("");
    result.isIAC = owner.find("IAC") != std::string::npos || result.device.find("IAC") != std::string::npos;
    return result;
}

Result<Findings> run(MidiSystem& midi, const ProcessTable& processes, double wait, bool selfCheck) {
    // This check has to stay ahead of createClient, since opening the client is the very step that
    // can disturb Logic.
    for (const auto& proc : ProcScan::list(processes, false, wallClock()))
        if (ProcScan::label(proc.cmd) == ProcScan::logicPro) return Error(logicOpen);

    if (midi.createClient("Stagewarden loop check", {}) != 0) return Error(noMidi);
    auto out = midi.createOutputPort("echo-out");
    if (!out.ok()) return Error(noMidi);

    // Shared with the read handler, which the MIDI system may still call after the test returned.
    struct HeardList {
        std::mutex lock;
        std::vector<Heard> heard;
    };
    auto shared = std::make_shared<HeardList>();
    auto in = midi.createInputPort("echo-in", [shared](const std::vector<MidiPacket>& packets,
                                                       std::uint64_t connection) {
        double now = wallClock();
        for (const auto& packet : packets) {
            std::span<const std::uint8_t> bytes(packet.bytes.data(),
                                                std::min(packet.bytes.size(), maxPacketBytes));
            // The tags are read before the lock is taken, so the lock covers just the appending,
            // and packets without a tag never take it.
            auto tags = EchoTest::tags(bytes);
            if (tags.empty()) continue;
            std::lock_guard guard(shared->lock);
            for (const auto& tag : tags)
                shared->heard.push_back({static_cast<std::uint32_t>(connection), tag.run, tag.index, now});
        }
    });
    if (!in.ok()) return Error(noInput);

    std::map<MidiRef, EchoTest::Endpoint> sources;
    for (MidiRef source : midi.sources()) {
        auto described = endpoint(midi, source);
        if (!described || EchoTest::skip(*described)) continue;
        sources[source] = *described;
        // The source's own ref is passed as the connection value. The handler gets it back with
        // the packets, and it later serves as the key into sources.
        midi.connectSource(in.ref, source, source);
    }
    std::vector<std::pair<MidiRef, EchoTest::Endpoint>> destinations;
    for (MidiRef destination : midi.destinations()) {
        auto described = endpoint(midi, destination);
        if (!described || EchoTest::skip(*described)) continue;
        destinations.emplace_back(destination, *described);
    }

    Disposer disposer{midi, {}};
    if (selfCheck) {
        // A pretend device that sends back whatever it receives. Failures to make it are ignored.
        auto virtualSource = midi.createVirtualSource("Stagewarden Self-Check");
        if (virtualSource.ok()) {
            disposer.endpoints.push_back(virtualSource.ref);
            // Entered by hand, without endpoint() or the skip test that the other sources go
            // through.
            sources[virtualSource.ref] = {"Self-Check out", "Self-Check", false};
            midi.connectSource(in.ref, virtualSource.ref, virtualSource.ref);
            MidiRef echoFrom = virtualSource.ref;
            auto virtualDestination = midi.createVirtualDestination(
                "Stagewarden Self-Check",
                [&midi, echoFrom](const std::vector<MidiPacket>& packets, std::uint64_t) {
                    // Passes the bytes on as if the virtual source had sent them, which closes the
                    // loop through the input port. The handler uses midi by reference, so it must
                    // not run after midi is gone.
                    for (const auto& packet : packets) midi.received(echoFrom, packet.bytes);
                });
            // Without the destination nothing feeds the pretend source, and the test goes on with
            // the real ports alone.
            if (virtualDestination.ok()) {
                disposer.endpoints.push_back(virtualDestination.ref);
                destinations.emplace_back(virtualDestination.ref,
                                          EchoTest::Endpoint{"Self-Check in", "Self-Check", false});
            }
        }
    }

    // Keeps the low 14 bits, 0 to 16383: a time of 1700000000 gives 12544. The number repeats
    // after 16384 s, about four and a half hours, and two runs begun in the same second share it.
    std::int64_t runNumber = static_cast<std::int64_t>(std::time(nullptr)) & 0x3FFF;
    pause(0.2);
    std::map<std::int64_t, double> sentAt;
    // Destinations past the limit are neither tested nor counted as sent.
    int tested = std::min(static_cast<int>(destinations.size()), maxDestinations);
    for (int index = 0; index < tested; ++index) {
        auto tag = EchoTest::tag(runNumber, index);
        // Noted before the send, because the echo can arrive on another thread before send()
        // returns. The index is the position in destinations, so a late echo is still credited to
        // the port it was sent to.
        sentAt[index] = wallClock();
        midi.send(out.ref, destinations[static_cast<std::size_t>(index)].first, {tag.begin(), tag.end()});
        pause(wait);
    }
    // Gives the last port a second wait, so that slow echoes still count.
    pause(wait);
    std::vector<Heard> copy;
    {
        // The handler may still be adding entries, so the list is copied under the lock and
        // evaluated without it.
        std::lock_guard guard(shared->lock);
        copy = shared->heard;
    }

    Findings result;
    result.sent = tested;
    for (const auto& h : copy) {
        // The index comes from received bytes, so its range is checked before it is used to look
        // up a destination.
        if (h.run != runNumber || h.index < 0 || h.index >= static_cast<std::int64_t>(destinations.size()))
            continue;
        auto source = sources.find(h.source);
        auto sent = sentAt.find(h.index);
        if (source == sources.end() || sent == sentAt.end()) continue;
        // The delay is rounded to whole milliseconds: sent at 100.000 and heard at 100.012 gives
        // 12.
        EchoTest::Path path{destinations[static_cast<std::size_t>(h.index)].second, source->second,
                            static_cast<std::int64_t>(std::llround((h.time - sent->second) * 1000))};
        // A path is its pair of endpoints, whatever the delay. If one pair is heard after 12 ms
        // and again after 30 ms, only the first entry stays, with 12.
        bool known = std::any_of(result.paths.begin(), result.paths.end(), [&](const EchoTest::Path& p) {
            return p.sentTo == path.sentTo && p.cameBackFrom == path.cameBackFrom;
        });
        if (!known) result.paths.push_back(path);
    }
    // The input port stops delivering before the heard list goes away.
    for (const auto& [ref, described] : sources) midi.disconnectSource(in.ref, ref);
    return result;
}

}  // namespace roomtrace::EchoRun
