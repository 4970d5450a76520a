/*
 * Drives the simulated MIDI system the way a client program would: make a client, open ports,
 * connect sources, send, and look at what comes back. A studio's JSON text becomes a SimSession,
 * which a SimMidiSystem turns into devices, entities, endpoints and program ports. Packets are
 * delivered on the system's own thread and gathered in a Heard under its lock, while notifications
 * about objects arrive on the thread that made the client. A SimTestLoop runs the main thread
 * meanwhile, and tests wait for a count or a condition before they compare. The client has to come
 * first, as ports cannot be made without one.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "Platform/Unavailable.hpp"
#include "Platform/qt/QtEventLoop.hpp"
#include "Platform/sim/SimMidiSystem.hpp"
#include "SimTestLoop.hpp"
#include "Support/QtLoop.hpp"

using roomtrace::test::qtLoop;

namespace roomtrace {
namespace simMidiTests {
namespace {

using test::SimTestLoop;
using ::testing::ElementsAre;
using Bytes = std::vector<std::uint8_t>;

// The CS12 sends link messages 40 times a second without being asked, so a test that connects to
// it has to sort those out of what it hears. "Keys" is offline, and the second port has a key but
// no name, which gives the tests an object whose name is absent.
const char* studioText = R"({
  "midi": {
    "devices": [
      {"name": "Thru Box", "driver": "com.example.thru", "role": "echo", "echoDelay": 0.001,
       "entities": [{"name": "Port 1", "sources": ["Thru Out 1"], "destinations": ["Thru In 1"]},
                    {"name": "Port 2", "sources": ["Thru Out 2"], "destinations": ["Thru In 2"]}]},
      {"name": "Panorama CS12", "displayName": "CS12", "driver": "com.nektar.cs12", "role": "cs12", "linkRate": 40},
      {"name": "Keys", "offline": true}
    ],
    "ports": [{"name": "Logic Pro Virtual Out", "daw": {"answerDelay": 0.01}},
              {"key": "unnamed", "kind": "destination"}]
  }
})";

std::shared_ptr<SimSession> session(const std::string& text) {
    return std::make_shared<SimSession>(SimStudio::parse(text), "test", SimSession::Clock::now(), &qtLoop);
}

// Gives std::nullopt both for an object without a name and for a ref that stands for no object,
// such as 999.
std::optional<std::string> name(const MidiSystem& midi, MidiRef ref) {
    return midi.stringProperty(ref, MidiProperty::name);
}

// The first match wins, and 0 means that nothing in the list has the name. Sources and
// destinations of a device may share a name, so the caller picks the list to search.
MidiRef byName(const MidiSystem& midi, const std::vector<MidiRef>& refs, const std::string& wanted) {
    for (MidiRef ref : refs)
        if (name(midi, ref) == wanted) return ref;
    return 0;
}

// What an input port heard: every packet's bytes with its connection, and whether it came on the
// main thread. Made before the MIDI system, so that it outlives the deliveries of the system's thread.
struct Heard {
    std::mutex lock;
    std::vector<std::pair<Bytes, std::uint64_t>> packets;
    bool onMainThread = false;
    // Taken when the object is made, so a Heard has to be made on the main thread for
    // cameOnMainThread() to mean anything.
    std::thread::id mainThread = std::this_thread::get_id();

    // The handler keeps a pointer to this object and runs on the MIDI thread while the test reads
    // on the main one, hence the lock here and in the readers. Each packet of a list is stored
    // apart with the list's connection value, so a list of three raises count() by three.
    MidiSystem::ReadHandler handler() {
        return [this](const std::vector<MidiPacket>& list, std::uint64_t connection) {
            std::lock_guard guard(lock);
            onMainThread |= std::this_thread::get_id() == mainThread;
            for (const auto& packet : list) packets.emplace_back(packet.bytes, connection);
        };
    }
    // Hands out a copy and leaves the packets where they are, so each call returns everything
    // heard since the start. The wait conditions below rely on that when they count again and
    // again.
    std::vector<std::pair<Bytes, std::uint64_t>> take() {
        std::lock_guard guard(lock);
        return packets;
    }
    std::size_t count() {
        std::lock_guard guard(lock);
        return packets.size();
    }
    bool cameOnMainThread() {
        std::lock_guard guard(lock);
        return onMainThread;
    }
};

TEST(SimMidi, ObjectModelOfDevicesEntitiesEndpointsAndProgramPorts) {
    SimMidiSystem midi(session(studioText));
    auto devices = midi.devices();
    ASSERT_EQ(devices.size(), 3u);
    EXPECT_EQ(name(midi, devices[0]), "Thru Box");
    EXPECT_EQ(midi.stringProperty(devices[0], MidiProperty::driverOwner), "com.example.thru");
    EXPECT_EQ(midi.stringProperty(devices[1], MidiProperty::displayName), "CS12");
    EXPECT_EQ(midi.stringProperty(devices[2], MidiProperty::driverOwner), std::nullopt);
    EXPECT_EQ(midi.typeOf(devices[0]), MidiObjectType::device);

    auto entities = midi.entities(devices[0]);
    ASSERT_EQ(entities.size(), 2u);
    EXPECT_EQ(name(midi, entities[1]), "Port 2");
    EXPECT_EQ(midi.deviceOf(entities[1]), devices[0]);
    // A device without entities has one named after it, with a source and a destination.
    ASSERT_EQ(midi.entities(devices[2]).size(), 1u);
    EXPECT_EQ(name(midi, midi.entities(devices[2])[0]), "Keys");

    std::vector<std::optional<std::string>> sources, destinations;
    for (MidiRef ref : midi.sources()) sources.push_back(name(midi, ref));
    for (MidiRef ref : midi.destinations()) destinations.push_back(name(midi, ref));
    // Devices come in the order of the text, then the ports. The CS12 lists no entities either, so
    // its endpoints carry its name, not its displayName, and the unnamed port keeps its place with
    // an absent name.
    EXPECT_THAT(sources,
                ElementsAre("Thru Out 1", "Thru Out 2", "Panorama CS12", "Keys", "Logic Pro Virtual Out"));
    EXPECT_THAT(destinations, ElementsAre("Thru In 1", "Thru In 2", "Panorama CS12", "Keys", std::nullopt));

    MidiRef thruOut2 = midi.sources()[1];
    EXPECT_EQ(midi.entityOf(thruOut2), entities[1]);
    EXPECT_EQ(midi.typeOf(thruOut2), MidiObjectType::source);
    MidiRef logic = midi.sources()[4];
    // A program's port belongs to no device, so it has no entity, yet it still answers 0 for
    // offline where it could have had no value.
    EXPECT_EQ(midi.entityOf(logic), std::nullopt);
    EXPECT_EQ(midi.integerProperty(logic, MidiProperty::offline), 0);
    // Endpoints are offline with their device.
    EXPECT_EQ(midi.integerProperty(midi.sources()[3], MidiProperty::offline), 1);
    EXPECT_EQ(midi.integerProperty(devices[0], MidiProperty::offline), 0);
    EXPECT_EQ(midi.typeOf(999), std::nullopt);
    EXPECT_EQ(name(midi, 999), std::nullopt);
}

TEST(SimMidi, EchoingDeviceSendsBackOnItsOwnEntityOnTheMidiThread) {
    SimTestLoop loop;
    Heard heard;
    SimMidiSystem midi(session(studioText));
    ASSERT_EQ(midi.createClient("test", {}), 0);
    auto in = midi.createInputPort("in", heard.handler());
    auto out = midi.createOutputPort("out");
    ASSERT_TRUE(in.ok() && out.ok());
    // Adding 1000 to the ref gives each source a connection value of its own, so a packet shows
    // which source it came from and that the value was passed through unchanged.
    for (MidiRef source : midi.sources()) ASSERT_EQ(midi.connectSource(in.ref, source, 1000 + source), 0);

    MidiRef thruIn2 = byName(midi, midi.destinations(), "Thru In 2");
    MidiRef thruOut2 = byName(midi, midi.sources(), "Thru Out 2");
    const Bytes tag = {0xF0, 0x7D, 0x01, 0x02, 0x03, 0x04, 0x05, 0xF7};
    ASSERT_EQ(midi.send(out.ref, thruIn2, tag), 0);
    ASSERT_TRUE(loop.runUntil([&] { return heard.count() >= 1; }));
    // With every source connected, the first packet heard may be a link message of the CS12. The
    // extra 50 ms leave time for the echo, due after 1 ms, and for any second copy that should not
    // be there.
    loop.runFor(std::chrono::milliseconds(50));
    auto packets = heard.take();
    // Keeps only messages that begin F0 7D, like the tag; the CS12's begin F0 00. The second byte
    // is looked at only after the first has proved to be F0, so one-byte messages are not read
    // past their end.
    std::erase_if(packets,
                  [](const auto& packet) { return packet.first.front() != 0xF0 || packet.first[1] != 0x7D; });
    EXPECT_THAT(packets, ElementsAre(std::pair{tag, 1000 + thruOut2}));
    EXPECT_FALSE(heard.cameOnMainThread());
}

TEST(SimMidi, MessagesAboveTheLimitAreRefusedAndLongSysExArrivesInPackets) {
    SimTestLoop loop;
    Heard heard;
    SimMidiSystem midi(session(studioText));
    ASSERT_EQ(midi.createClient("test", {}), 0);
    auto in = midi.createInputPort("in", heard.handler());
    auto out = midi.createOutputPort("out");
    MidiRef thruIn1 = byName(midi, midi.destinations(), "Thru In 1");
    // Only this source is connected, so link messages cannot add to the packet count checked
    // below.
    ASSERT_EQ(midi.connectSource(in.ref, byName(midi, midi.sources(), "Thru Out 1"), 7), 0);

    // Framed like a proper SysEx and one byte over the limit, so its length is the only thing to
    // refuse. An empty message and a source used as the target get a different status.
    Bytes tooLong(simMidiMessageLimit + 1, 0x01);
    tooLong.front() = 0xF0;
    tooLong.back() = 0xF7;
    EXPECT_EQ(midi.send(out.ref, thruIn1, tooLong), SimMidiBus::tooLong);
    EXPECT_EQ(midi.send(out.ref, thruIn1, {}), SimMidiBus::badArgument);
    EXPECT_EQ(midi.send(out.ref, byName(midi, midi.sources(), "Thru Out 1"), {0x90, 60, 1}),
              SimMidiBus::badArgument);

    Bytes sysex(600, 0x22);
    sysex.front() = 0xF0;
    sysex.back() = 0xF7;
    ASSERT_EQ(midi.send(out.ref, thruIn1, sysex), 0);
    // 600 bytes in packets of at most 256 need three of them, for example 256, 256 and 88. Joined
    // in the order of arrival they must give the message back byte for byte.
    ASSERT_TRUE(loop.runUntil([&] { return heard.count() >= 3; }));
    auto packets = heard.take();
    ASSERT_EQ(packets.size(), 3u);
    Bytes joined;
    for (const auto& [bytes, connection] : packets) {
        EXPECT_LE(bytes.size(), 256u);
        EXPECT_EQ(connection, 7u);
        joined.insert(joined.end(), bytes.begin(), bytes.end());
    }
    EXPECT_EQ(joined, sysex);
}

TEST(SimMidi, VirtualDestinationThatSendsOnItsVirtualSourceMakesALoop) {
    SimTestLoop loop;
    Heard heard;
    SimMidiSystem midi(session("{}"));
    ASSERT_EQ(midi.createClient("loop check", {}), 0);
    auto source = midi.createVirtualSource("Self-Check");
    ASSERT_TRUE(source.ok());
    // The source is made first because this handler needs its ref. A message then goes from the
    // output port to the destination, through the handler to received(), and out of the source to
    // the input port. The handler also holds a reference to the system and uses it from a
    // delivery.
    auto destination = midi.createVirtualDestination(
        "Self-Check", [&midi, ref = source.ref](const std::vector<MidiPacket>& packets, std::uint64_t) {
            for (const auto& packet : packets) midi.received(ref, packet.bytes);
        });
    ASSERT_TRUE(destination.ok());
    EXPECT_EQ(midi.entityOf(source.ref), std::nullopt);
    auto in = midi.createInputPort("in", heard.handler());
    auto out = midi.createOutputPort("out");
    ASSERT_EQ(midi.connectSource(in.ref, source.ref, source.ref), 0);
    ASSERT_EQ(midi.send(out.ref, destination.ref, {0xF0, 0x7D, 0x11, 0xF7}), 0);
    ASSERT_TRUE(loop.runUntil([&] { return heard.count() == 1; }));
    EXPECT_EQ(heard.take()[0], (std::pair{Bytes{0xF0, 0x7D, 0x11, 0xF7}, std::uint64_t{source.ref}}));

    // The first disposal ends the ref: a second one is refused, and the object no longer has a
    // type.
    EXPECT_EQ(midi.disposeEndpoint(source.ref), 0);
    EXPECT_EQ(midi.disposeEndpoint(source.ref), SimMidiBus::badArgument);
    EXPECT_EQ(midi.typeOf(source.ref), std::nullopt);
}

TEST(SimMidi, ScriptedObjectsComeAndGoWithNotificationsOnTheClientsThread) {
    SimTestLoop loop;
    // The port is removed by its key, "late", although a step has named it "Ableton In" by then.
    // The gaps of 0.3 s keep one step's notifications, whose text reads the object's current
    // state, ahead of the next step.
    auto studio = session(R"({"script": [
        {"at": 0.02, "do": "midiAdd", "device": {"name": "MPK", "driver": "usb-audio",
                                                  "entities": [{"name": "MPK Port", "sources": ["MPK Out"]}]}},
        {"at": 0.3, "do": "midiOffline", "device": "MPK"},
        {"at": 0.6, "do": "midiAdd", "port": {"key": "late", "kind": "destination"}},
        {"at": 0.9, "do": "midiName", "port": "late", "name": "Ableton In"},
        {"at": 1.2, "do": "midiRemove", "name": "MPK"},
        {"at": 1.2, "do": "midiRemove", "name": "late"}]})");
    SimMidiSystem midi(studio);
    const auto mainThread = std::this_thread::get_id();
    std::vector<std::string> seen;
    bool otherThread = false;
    ASSERT_EQ(midi.createClient(
                  "agent",
                  [&](const MidiNotification& note) {
                      otherThread |= std::this_thread::get_id() != mainThread;
                      // Indexed by the number of the notification's kind, where 2, 3 and 4 are the
                      // ones expected here; the two empty entries only fill the places before
                      // them.
                      static const char* kinds[] = {"", "", "added", "removed", "changed"};
                      std::string text = std::string(kinds[static_cast<int>(note.kind)]) + " " +
                                         std::to_string(static_cast<int>(note.childType)) + " " +
                                         name(midi, note.child).value_or("?");
                      if (note.parent) text += " in " + std::to_string(static_cast<int>(note.parentType));
                      // The last number is the offline state at the time of arrival: "changed 0
                      // MPK 1" is a device gone offline, and -1 would mean that the object has no
                      // such property.
                      if (note.kind == MidiNotification::Kind::propertyChanged)
                          text +=
                              " " + std::to_string(
                                        midi.integerProperty(note.child, MidiProperty::offline).value_or(-1));
                      seen.push_back(text);
                  }),
              0);
    // Ten in all: three for adding the device with its entity and source, one each for going
    // offline, for the port and for its name, three for removing the device and one for removing
    // the port. A removal is told from the inside out, source before entity before device.
    ASSERT_TRUE(loop.runUntil([&] { return seen.size() == 10; }));
    EXPECT_THAT(seen, ElementsAre("added 0 MPK", "added 1 MPK Port in 0", "added 2 MPK Out in 1",
                                  "changed 0 MPK 1", "added 3 ?", "changed 3 Ableton In 0",
                                  // Gone by the time the notifications arrive, so the names read as absent.
                                  "removed 2 ? in 1", "removed 1 ? in 0", "removed 0 ?", "removed 3 ?"));
    EXPECT_FALSE(otherThread);
    EXPECT_TRUE(midi.devices().empty());
    EXPECT_TRUE(midi.destinations().empty());
}

TEST(SimMidi, Cs12PressesReachListenersAndTheDawAnswersWithTransportAndClock) {
    SimTestLoop loop;
    // Puts the script in front of the text's last closing brace, which makes it a further member
    // of the outermost object.
    auto studio = session(std::string(studioText).insert(std::string(studioText).rfind('}'), R"(,
      "script": [{"at": 0.05, "do": "cs12Press", "button": "play"},
                 {"at": 0.4, "do": "cs12Press", "button": "stop"},
                 {"at": 0.6, "do": "daw", "answers": false},
                 {"at": 0.65, "do": "cs12Press", "cc": 49}])"));
    Heard cs12, daw;
    SimMidiSystem midi(studio);
    ASSERT_EQ(midi.createClient("agent", {}), 0);
    auto cs12Port = midi.createInputPort("cs12-listen", cs12.handler());
    auto clockPort = midi.createInputPort("clock-listen", daw.handler());
    MidiRef cs12Source = byName(midi, midi.sources(), "Panorama CS12");
    ASSERT_EQ(midi.connectSource(cs12Port.ref, cs12Source, cs12Source), 0);
    ASSERT_EQ(midi.connectSource(clockPort.ref, byName(midi, midi.sources(), "Logic Pro Virtual Out"), 0), 0);
    // Every press and its release, and the DAW's Stop, arrive after the last step.
    // The CS12's link messages (SysEx) or its presses, heard so far.
    const auto cs12Heard = [&](bool links) {
        auto packets = cs12.take();
        return std::count_if(packets.begin(), packets.end(),
                             [links](const auto& p) { return (p.first.front() == 0xF0) == links; });
    };
    // Looks through every byte of every packet, since a Stop need not be the first byte of the
    // packet it comes in.
    const auto stopHeard = [&] {
        for (const auto& [bytes, connection] : daw.take())
            if (std::find(bytes.begin(), bytes.end(), 0xFC) != bytes.end()) return true;
        return false;
    };
    // Three presses and their releases make six messages. The steps alone are not enough to wait
    // for, because releases and the DAW's answers come after the steps that cause them.
    ASSERT_TRUE(
        loop.runUntil([&] { return studio->stepsLeft() == 0 && cs12Heard(false) >= 6 && stopHeard(); }));
    // The bus sends in the order things are due, and the CS12 links 40 times a second: twelve more links
    // span more than two batches of ticks, which would have come first had the clock run on after the Stop.
    const auto linksAtStop = cs12Heard(true);
    ASSERT_TRUE(loop.runUntil([&] { return cs12Heard(true) >= linksAtStop + 12; }));

    std::vector<Bytes> presses;
    int links = 0;
    for (const auto& [bytes, connection] : cs12.take()) {
        EXPECT_EQ(connection, cs12Source);
        if (bytes.front() == 0xF0) {
            ++links;
            EXPECT_EQ(bytes, (Bytes{0xF0, 0x00, 0x01, 0x77, 0x7F, 0x01, 0x0F, 0x7E, 0xF7}));
        } else {
            presses.push_back(bytes);
        }
    }
    // A release follows its press 80 ms later; a busy machine may run the script's steps late enough for
    // one button's release to pass the next button's press, so the order is each button's own.
    const auto ofButton = [&](std::uint8_t cc) {
        std::vector<Bytes> out;
        for (const auto& bytes : presses)
            if (bytes.size() > 1 && bytes[1] == cc) out.push_back(bytes);
        return out;
    };
    EXPECT_EQ(presses.size(), 6u);
    // 0x31 is 49, so the last step, which gives "cc" 49, presses the same button as "play" and
    // adds a second pair to it.
    EXPECT_THAT(ofButton(0x31), ElementsAre(Bytes{0xB0, 0x31, 0x7F}, Bytes{0xB0, 0x31, 0x00},
                                            Bytes{0xB0, 0x31, 0x7F}, Bytes{0xB0, 0x31, 0x00}));
    EXPECT_THAT(ofButton(0x30), ElementsAre(Bytes{0xB0, 0x30, 0x7F}, Bytes{0xB0, 0x30, 0x00}));
    EXPECT_GT(links, 5);

    // Start, clock ticks while playing, Stop; the last Play is not answered.
    std::string transport;
    int ticks = 0, ticksAfterStop = 0;
    for (const auto& [bytes, connection] : daw.take())
        for (std::uint8_t byte : bytes) {
            // The counter is picked by what came before: a tick right after "Stop " counts against
            // the test, any other counts as playing. A byte that is neither tick, Start nor Stop
            // adds "? " and so fails the comparison below.
            if (byte == 0xF8)
                ++(transport.ends_with("Stop ") ? ticksAfterStop : ticks);
            else
                transport += byte == 0xFA ? "Start " : byte == 0xFC ? "Stop " : "? ";
        }
    EXPECT_EQ(transport, "Start Stop ");
    // Ticks go out a batch of six at a time: at least one batch while playing, however busy the machine,
    // and none once stopped.
    EXPECT_GE(ticks, 6);
    EXPECT_EQ(ticksAfterStop, 0);
}

TEST(SimMidi, EchoAndLoopStepsSendFromDeviceSources) {
    SimTestLoop loop;
    // "bytes" may be a text of hexadecimal bytes or a list of numbers; both forms are used here.
    // The echo step sends twice on each of two sources, four messages in all.
    auto studio = session(std::string(studioText).insert(std::string(studioText).rfind('}'), R"(,
      "script": [{"at": 0.02, "do": "midiEcho", "source": "Thru Out 1", "echo": "Thru Out 2", "bytes": "90 3C 64",
                  "count": 2, "interval": 0.05},
                 {"at": 0.2, "do": "midiLoop", "source": "Keys", "bytes": [176, 7, 100], "count": 5}])"));
    Heard heard;
    SimMidiSystem midi(studio);
    ASSERT_EQ(midi.createClient("agent", {}), 0);
    auto in = midi.createInputPort("loop-listen", heard.handler());
    // The connection value is the source's own ref, which lets the check below turn each packet
    // back into a name. Every source of this studio has one, so reading it there without a test is
    // sound.
    for (MidiRef source : midi.sources()) midi.connectSource(in.ref, source, source);
    const auto echoes = [&] {
        auto packets = heard.take();
        return std::count_if(packets.begin(), packets.end(),
                             [](const auto& p) { return p.first.front() != 0xF0; });
    };
    // Waiting for the steps as well means that the loop step on Keys has been played before the
    // four messages are taken as the whole result.
    ASSERT_TRUE(loop.runUntil([&] { return studio->stepsLeft() == 0 && echoes() >= 4; }));
    std::vector<std::string> seen;
    for (const auto& [bytes, connection] : heard.take())
        if (bytes.front() != 0xF0) seen.push_back(*name(midi, static_cast<MidiRef>(connection)));
    // Keys is offline, so its loop sends nothing.
    EXPECT_THAT(seen, ElementsAre("Thru Out 1", "Thru Out 2", "Thru Out 1", "Thru Out 2"));
}

TEST(SimMidi, ClientlessCallsAndTheUnavailableSystemFailWithAStatus) {
    // No client is made here, which is what makes both calls for ports and sources fail.
    SimMidiSystem midi(session(studioText));
    EXPECT_FALSE(midi.createInputPort("in", {}).ok());
    EXPECT_FALSE(midi.createVirtualSource("x").ok());
    EXPECT_NE(midi.send(1, 2, {0x90, 1, 1}), 0);

    // Even making a client fails on this system, and its lists are empty, so a caller sees a
    // status and not a crash.
    UnavailableMidiSystem none;
    EXPECT_NE(none.createClient("x", {}), 0);
    EXPECT_TRUE(none.sources().empty());
    EXPECT_FALSE(none.createOutputPort("out").ok());
}

}  // namespace
}  // namespace simMidiTests
}  // namespace roomtrace
