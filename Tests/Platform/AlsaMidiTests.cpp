/*
 * Checks the Linux MIDI layer from the bottom up: the conversion between ALSA sequencer events and
 * MIDI bytes, the model that turns clients and ports into devices, entities and endpoints, and the
 * system class that talks to a sequencer. Codec and model tests work on hand-built events and
 * facts, so they need no sequencer device. Model calls return the notifications they cause, and
 * the tests compare these in order. Of the two system tests, one covers a sequencer that cannot be
 * opened; the other needs a real one and takes a virtual source through announcement, connection,
 * sending and disposal.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <atomic>
#include <filesystem>
#include <mutex>

#include "Platform/linux/AlsaMidiCodec.hpp"
#include "Platform/linux/AlsaMidiModel.hpp"
#include "Platform/linux/LinuxMidiSystem.hpp"
#include "Platform/qt/QtEventLoop.hpp"
#include "Support/Wait.hpp"

namespace roomtrace {
namespace {

using Bytes = std::vector<std::uint8_t>;
using alsamidi::Announce;
using alsamidi::ClientFacts;
using alsamidi::PortFacts;
using Kind = MidiNotification::Kind;
using Type = MidiObjectType;

// Zero-initialized, so fields a test does not set read as 0. The fixed-length flag suits events
// whose data sits inside the struct; `sysex` replaces it.
snd_seq_event_t event(snd_seq_event_type_t type) {
    snd_seq_event_t e{};
    e.type = type;
    e.flags = SND_SEQ_EVENT_LENGTH_FIXED;
    return e;
}

snd_seq_event_t note(snd_seq_event_type_t type, int channel, int key, int velocity) {
    auto e = event(type);
    e.data.note.channel = static_cast<unsigned char>(channel);
    e.data.note.note = static_cast<unsigned char>(key);
    e.data.note.velocity = static_cast<unsigned char>(velocity);
    return e;
}

// Serves controllers, program changes, pitch bend and song position alike, since ALSA keeps them
// in the same `control` part of the event. Program change, pitch bend and song position carry
// their number in `value` and leave `param` at 0.
snd_seq_event_t control(snd_seq_event_type_t type, int channel, unsigned param, int value) {
    auto e = event(type);
    e.data.control.channel = static_cast<unsigned char>(channel);
    e.data.control.param = param;
    e.data.control.value = value;
    return e;
}

// The event holds a pointer into `data` and no copy, so the vector must outlive the event and must
// not be resized while the event is in use. That is why it is taken by non-const reference, which
// also rules out a temporary.
snd_seq_event_t sysex(Bytes& data) {
    auto e = event(SND_SEQ_EVENT_SYSEX);
    e.flags = SND_SEQ_EVENT_LENGTH_VARIABLE;
    e.data.ext.len = static_cast<unsigned>(data.size());
    e.data.ext.ptr = data.data();
    return e;
}

// ALSA counts pitch bend from -8192 to 8191 around 0, while MIDI sends 14 unsigned bits: 0 becomes
// 0x2000, sent low seven bits first as 0x00, 0x40. Song position is split the same way without the
// offset: 0x1234 gives 0x34 and then 0x24. SysEx pieces pass through unchanged, even the last one,
// which does not begin with 0xF0.
TEST(AlsaMidiCodec, SequencerEventsBecomeWholeMessagesWithTheirStatus) {
    Bytes firstPiece{0xF0, 0x00, 0x01, 0x77, 0x12}, lastPiece{0x34, 0x0F, 0x7E, 0xF7};
    struct Case {
        const char* what;
        snd_seq_event_t event;
        Bytes bytes;
    } cases[] = {
        {"note on", note(SND_SEQ_EVENT_NOTEON, 2, 60, 100), {0x92, 60, 100}},
        {"note off", note(SND_SEQ_EVENT_NOTEOFF, 0, 60, 0), {0x80, 60, 0}},
        {"button down", control(SND_SEQ_EVENT_CONTROLLER, 0, 0x31, 127), {0xB0, 0x31, 0x7F}},
        {"program", control(SND_SEQ_EVENT_PGMCHANGE, 5, 0, 7), {0xC5, 0x07}},
        {"pitch bend centre", control(SND_SEQ_EVENT_PITCHBEND, 0, 0, 0), {0xE0, 0x00, 0x40}},
        {"song position", control(SND_SEQ_EVENT_SONGPOS, 0, 0, 0x1234 & 0x3FFF), {0xF2, 0x34, 0x24}},
        {"clock", event(SND_SEQ_EVENT_CLOCK), {0xF8}},
        {"start", event(SND_SEQ_EVENT_START), {0xFA}},
        {"stop", event(SND_SEQ_EVENT_STOP), {0xFC}},
        {"first piece of a long SysEx", sysex(firstPiece), firstPiece},
        {"last piece of a long SysEx", sysex(lastPiece), lastPiece},
        {"announcement", event(SND_SEQ_EVENT_PORT_START), {}},
        {"subscription notice", event(SND_SEQ_EVENT_PORT_SUBSCRIBED), {}},
    };
    // Sequencer notices carry no MIDI data, so an empty result is the expected answer for them and
    // not a failure.
    for (const auto& c : cases) EXPECT_EQ(alsamidi::eventBytes(c.event), c.bytes) << c.what;
}

TEST(AlsaMidiCodec, ConsecutiveEventsOfOneChannelEachCarryTheirStatus) {
    // A receiver sees every event on its own, so no event relies on running status.
    auto a = note(SND_SEQ_EVENT_NOTEON, 0, 60, 100), b = note(SND_SEQ_EVENT_NOTEON, 0, 62, 100);
    EXPECT_EQ(alsamidi::eventBytes(a), (Bytes{0x90, 60, 100}));
    EXPECT_EQ(alsamidi::eventBytes(b), (Bytes{0x90, 62, 100}));
}

// A status byte may be left out only where the last channel status still holds. Clock (0xF8) does
// not end it, nor does it break the message it falls into, so 90 3C F8 64 is a whole note on.
// SysEx and other system messages do end it, so a data byte after F0 F7 belongs to nothing. An
// empty list counts as whole.
TEST(AlsaMidiCodec, WholeMessagesAcceptsRunningStatusAndRejectsCutMessages) {
    struct Case {
        Bytes bytes;
        bool whole;
    } cases[] = {
        {{}, true},
        {{0x90, 0x3C, 0x64, 0x3E, 0x64}, true},        // running status
        {{0xC0, 0x05, 0x06}, true},                    // running status with one data byte
        {{0x90, 0x3C, 0xF8, 0x64}, true},              // clock inside a message
        {{0xF0, 0x7D, 0xF8, 0x01, 0xF7, 0xF6}, true},  // clock inside SysEx, tune request
        {{0xF2, 0x00, 0x01}, true},
        {{0x3C, 0x64}, false},              // data without a status
        {{0x90, 0x3C}, false},              // cut off
        {{0x90, 0x3C, 0x64, 0x3E}, false},  // running status cut off
        {{0xF0, 0x7D, 0x01}, false},        // SysEx never closed
        {{0xF0, 0x7D, 0x90, 0xF7}, false},  // status inside SysEx
        {{0xF7}, false},                    // end without start
        {{0xF4}, false},                    // undefined status
        {{0xF0, 0xF7, 0x3C}, false},        // SysEx ends running status
        {{0xF2, 0x00, 0x01, 0x02}, false},  // system messages have no running status
    };
    // Both functions are held to the same table: `encode` gives a result exactly for the inputs
    // that `wholeMessages` accepts, so a change to the rules of one has to be made in the other.
    for (const auto& c : cases) {
        EXPECT_EQ(alsamidi::wholeMessages(c.bytes), c.whole) << ::testing::PrintToString(c.bytes);
        EXPECT_EQ(alsamidi::encode(c.bytes).has_value(), c.whole) << ::testing::PrintToString(c.bytes);
    }
}

// The bytes that `encode` gives back through `eventBytes`, event by event.
std::vector<Bytes> roundTrip(const Bytes& bytes, std::size_t chunk = alsamidi::defaultSysexChunk) {
    // `encoded` stays alive through the loop below, since a SysEx event refers to its bytes by
    // pointer.
    auto encoded = alsamidi::encode(bytes, chunk);
    // EXPECT and not ASSERT, because GoogleTest's ASSERT macros return without a value and do not
    // compile in a function that returns one. The `if` further down therefore has to guard the
    // access; on failure the list comes back empty.
    EXPECT_TRUE(encoded.has_value());
    std::vector<Bytes> out;
    if (encoded)
        for (const auto& e : encoded->events) out.push_back(alsamidi::eventBytes(e));
    return out;
}

// Going out, running status is written in full: 3E 00 after the first note becomes 90 3E 00, an
// event of its own. A note on with velocity 0 stays a note on and is not turned into a note off.
TEST(AlsaMidiCodec, BytesBecomeOneEventPerMessage) {
    EXPECT_EQ(roundTrip({0x90, 0x3C, 0x64, 0x3E, 0x00, 0xB1, 0x07, 0x7F}),
              (std::vector<Bytes>{{0x90, 0x3C, 0x64}, {0x90, 0x3E, 0x00}, {0xB1, 0x07, 0x7F}}));
    // A clock byte inside a SysEx message goes out first; the SysEx message stays whole.
    EXPECT_EQ(roundTrip({0xF0, 0x7D, 0xF8, 0x01, 0xF7, 0xFA}),
              (std::vector<Bytes>{{0xF8}, {0xF0, 0x7D, 0x01, 0xF7}, {0xFA}}));
}

// The message is 2 + 597 + 1 = 600 bytes long, so a chunk of 256 gives pieces of 256, 256 and 88.
// The start byte is only in the first piece and the end byte only in the last; joining them
// without adding anything must restore the message.
TEST(AlsaMidiCodec, LongSysExIsSplitIntoPiecesThatJoinToTheMessage) {
    Bytes message{0xF0, 0x7D};
    // The mask keeps the filler below 0x80, as a status byte inside SysEx would make `encode`
    // refuse the message. From i = 128 the values start again at 0.
    for (int i = 0; i < 597; ++i) message.push_back(static_cast<std::uint8_t>(i & 0x7F));
    message.push_back(0xF7);
    auto pieces = roundTrip(message, 256);
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[0].size(), 256u);
    EXPECT_EQ(pieces[1].size(), 256u);
    EXPECT_EQ(pieces[2].size(), 88u);
    Bytes joined;
    for (const auto& piece : pieces) joined.insert(joined.end(), piece.begin(), piece.end());
    EXPECT_EQ(joined, message);
}

TEST(AlsaMidiModel, AnnouncementsAndCapabilities) {
    // Client events fill in only the client in ALSA's own use; the port is passed as 0 here and is
    // expected back as 0.
    auto announce = [](snd_seq_event_type_t type, int client, int port) {
        auto e = event(type);
        e.data.addr.client = static_cast<unsigned char>(client);
        e.data.addr.port = static_cast<unsigned char>(port);
        return alsamidi::announceOf(e);
    };
    using K = Announce::Kind;
    EXPECT_EQ(announce(SND_SEQ_EVENT_CLIENT_START, 24, 0), (Announce{K::clientStart, 24, 0}));
    EXPECT_EQ(announce(SND_SEQ_EVENT_CLIENT_EXIT, 24, 0), (Announce{K::clientExit, 24, 0}));
    EXPECT_EQ(announce(SND_SEQ_EVENT_CLIENT_CHANGE, 24, 0), (Announce{K::clientChange, 24, 0}));
    EXPECT_EQ(announce(SND_SEQ_EVENT_PORT_START, 24, 1), (Announce{K::portStart, 24, 1}));
    EXPECT_EQ(announce(SND_SEQ_EVENT_PORT_EXIT, 130, 3), (Announce{K::portExit, 130, 3}));
    EXPECT_EQ(announce(SND_SEQ_EVENT_PORT_CHANGE, 24, 1), (Announce{K::portChange, 24, 1}));
    EXPECT_EQ(announce(SND_SEQ_EVENT_NOTEON, 24, 1), std::nullopt);

    // An endpoint needs both the plain capability and its subscription twin: READ with SUBS_READ
    // makes a source, WRITE with SUBS_WRITE a destination. NO_EXPORT overrides them, so a port
    // with all four is still neither.
    constexpr unsigned read = SND_SEQ_PORT_CAP_READ, subsRead = SND_SEQ_PORT_CAP_SUBS_READ;
    constexpr unsigned write = SND_SEQ_PORT_CAP_WRITE, subsWrite = SND_SEQ_PORT_CAP_SUBS_WRITE;
    struct Case {
        unsigned capability;
        bool source, destination;
    } cases[] = {
        {read | subsRead, true, false},
        {write | subsWrite, false, true},
        {read | subsRead | write | subsWrite | SND_SEQ_PORT_CAP_DUPLEX, true, true},
        {read | write, false, false},  // only its owner may connect it
        {read | subsRead | write | subsWrite | SND_SEQ_PORT_CAP_NO_EXPORT, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(alsamidi::isSource(c.capability), c.source) << c.capability;
        EXPECT_EQ(alsamidi::isDestination(c.capability), c.destination) << c.capability;
    }
}

constexpr unsigned inOut = SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ | SND_SEQ_PORT_CAP_WRITE |
                           SND_SEQ_PORT_CAP_SUBS_WRITE | SND_SEQ_PORT_CAP_DUPLEX;
constexpr unsigned outOnly = SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ;

// Shared samples for the model tests. Client 24 is a kernel client with a driver name and no
// process id; client 130 is a program with a process id and no driver. `keyboardMidi` can be read
// and written, so it yields a source and a destination, while the two `outOnly` ports yield a
// source alone.
const ClientFacts keyboard{24, "Launchkey MK3", true, std::nullopt, "USB-Audio"};
const PortFacts keyboardMidi{24, 0, "Launchkey MK3 MIDI 1", inOut};
const PortFacts keyboardDaw{24, 1, "Launchkey MK3 DAW", outOnly};
const ClientFacts logic{130, "Logic Pro", false, 4242, std::nullopt};
const PortFacts logicOut{130, 0, "Virtual Out", outOnly};

// Builds the expected notification for a new object. A parent of 0 with type `other` stands for
// the top level, which is where devices and the endpoints of programs hang.
MidiNotification added(MidiRef parent, Type parentType, MidiRef child, Type childType) {
    return {Kind::added, parent, parentType, child, childType, std::nullopt};
}
MidiNotification removed(MidiRef parent, Type parentType, MidiRef child, Type childType) {
    return {Kind::removed, parent, parentType, child, childType, std::nullopt};
}

// Parents are announced before their children: the device when the client starts, then for the
// port its entity, its source and its destination. A receiver can thus look up the parent of each
// object it is told about.
TEST(AlsaMidiModel, KernelClientIsADeviceWithOneEntityPerPort) {
    alsamidi::ObjectModel model;
    auto notes = model.clientStarted(keyboard);
    ASSERT_EQ(model.devices().size(), 1u);
    MidiRef device = model.devices()[0];
    EXPECT_EQ(notes, (std::vector{added(0, Type::other, device, Type::device)}));

    notes = model.portStarted(keyboard, keyboardMidi);
    ASSERT_EQ(model.entities(device).size(), 1u);
    MidiRef entity = model.entities(device)[0];
    ASSERT_EQ(model.sources().size(), 1u);
    ASSERT_EQ(model.destinations().size(), 1u);
    MidiRef source = model.sources()[0], destination = model.destinations()[0];
    EXPECT_EQ(notes, (std::vector{added(device, Type::device, entity, Type::entity),
                                  added(entity, Type::entity, source, Type::source),
                                  added(entity, Type::entity, destination, Type::destination)}));
    EXPECT_EQ(model.entityOf(source), entity);
    EXPECT_EQ(model.entityOf(destination), entity);
    EXPECT_EQ(model.deviceOf(entity), device);
    EXPECT_EQ(model.typeOf(destination), Type::destination);
    EXPECT_EQ(model.stringProperty(device, MidiProperty::name), "Launchkey MK3");
    EXPECT_EQ(model.stringProperty(source, MidiProperty::name), "Launchkey MK3 MIDI 1");
    EXPECT_EQ(model.stringProperty(source, MidiProperty::displayName), "Launchkey MK3 MIDI 1");
    EXPECT_EQ(model.stringProperty(source, MidiProperty::driverOwner), "USB-Audio");
    EXPECT_EQ(model.integerProperty(source, MidiProperty::offline), 0);
    EXPECT_EQ(model.addressOf(source, Type::source), (alsamidi::Address{24, 0}));
    // The address is given only when the reference has the type asked for. A source passed as a
    // destination has none, although both endpoints belong to port 24:0.
    EXPECT_EQ(model.addressOf(source, Type::destination), std::nullopt);

    // A second port of the same client joins the existing device as another entity. It can only be
    // read, so it adds a source and no destination.
    model.portStarted(keyboard, keyboardDaw);
    EXPECT_EQ(model.entities(device).size(), 2u);
    EXPECT_EQ(model.sources().size(), 2u);
    EXPECT_EQ(model.sources()[0], source);  // the system's order: client, then port
}

// The source hangs directly at the top level, with no device or entity around it. Its display name
// therefore puts the client's name in front of the port's, and the driver owner is made from the
// program's name and process id.
TEST(AlsaMidiModel, ProgramPortsHaveNoEntityAndNameTheirOwner) {
    alsamidi::ObjectModel model;
    auto notes = model.portStarted(logic, logicOut);
    ASSERT_EQ(model.sources().size(), 1u);
    MidiRef source = model.sources()[0];
    EXPECT_TRUE(model.devices().empty());
    EXPECT_EQ(notes, (std::vector{added(0, Type::other, source, Type::source)}));
    EXPECT_EQ(model.entityOf(source), std::nullopt);
    EXPECT_EQ(model.stringProperty(source, MidiProperty::name), "Virtual Out");
    EXPECT_EQ(model.stringProperty(source, MidiProperty::displayName), "Logic Pro Virtual Out");
    EXPECT_EQ(model.stringProperty(source, MidiProperty::driverOwner), "Logic Pro (pid 4242)");

    // The System client and hidden ports are no objects.
    EXPECT_TRUE(
        model.portStarted({0, "System", true, std::nullopt, std::nullopt}, {0, 1, "Announce", outOnly})
            .empty());
    EXPECT_TRUE(model.portStarted(logic, {130, 1, "hidden", outOnly | SND_SEQ_PORT_CAP_NO_EXPORT}).empty());
    EXPECT_EQ(model.sources().size(), 1u);
}

TEST(AlsaMidiModel, PortChangesAddRemoveAndRenameEndpoints) {
    alsamidi::ObjectModel model;
    // No `clientStarted` came before this call, yet a device exists on the next line:
    // `portStarted` makes the missing device itself, so a port may be reported first.
    model.portStarted(keyboard, keyboardMidi);
    MidiRef entity = model.entities(model.devices()[0])[0];
    MidiRef source = model.sources()[0], destination = model.destinations()[0];

    PortFacts readOnly = keyboardMidi;
    readOnly.capability = outOnly;
    // `portStarted` also serves as the update for a port already known. It compares the new facts
    // with the stored ones and reports the difference: without the write capabilities the
    // destination goes, while the entity and the source keep their references.
    EXPECT_EQ(model.portStarted(keyboard, readOnly),
              (std::vector{removed(entity, Type::entity, destination, Type::destination)}));
    EXPECT_TRUE(model.destinations().empty());
    EXPECT_EQ(model.typeOf(destination), std::nullopt);
    EXPECT_TRUE(model.portStarted(keyboard, readOnly).empty());  // nothing changed

    PortFacts renamed = readOnly;
    renamed.name = "Launchkey MK3 MIDI In";
    // A new name is a property change on the same objects, not a removal and an addition. The
    // entity is reported before the source, with no parent given; the destination is absent
    // because the step above removed it.
    EXPECT_EQ(model.portStarted(keyboard, renamed),
              (std::vector<MidiNotification>{
                  {Kind::propertyChanged, 0, Type::other, entity, Type::entity, MidiProperty::name},
                  {Kind::propertyChanged, 0, Type::other, source, Type::source, MidiProperty::name}}));
    EXPECT_EQ(model.stringProperty(source, MidiProperty::name), "Launchkey MK3 MIDI In");
}

TEST(AlsaMidiModel, UnpluggingRemovesChildrenFirstAndReferencesAreNeverReused) {
    alsamidi::ObjectModel model;
    model.portStarted(keyboard, keyboardMidi);
    MidiRef device = model.devices()[0];
    MidiRef entity = model.entities(device)[0];
    MidiRef source = model.sources()[0], destination = model.destinations()[0];

    // The order is the reverse of plugging in: endpoints, then their entity, then the device. No
    // notification names a parent that has already been reported as gone.
    EXPECT_EQ(model.clientExited(24),
              (std::vector{removed(entity, Type::entity, source, Type::source),
                           removed(entity, Type::entity, destination, Type::destination),
                           removed(device, Type::device, entity, Type::entity),
                           removed(0, Type::other, device, Type::device)}));
    EXPECT_TRUE(model.devices().empty());
    EXPECT_TRUE(model.sources().empty());
    // A removed reference reads as unknown in each lookup. The offline property gives no value at
    // all, not 1, because the object no longer exists.
    for (MidiRef gone : {device, entity, source, destination}) {
        EXPECT_EQ(model.typeOf(gone), std::nullopt);
        EXPECT_EQ(model.stringProperty(gone, MidiProperty::name), std::nullopt);
        EXPECT_EQ(model.integerProperty(gone, MidiProperty::offline), std::nullopt);
    }
    // Exits for an address the model does not know, or has already dropped, change nothing and
    // return no notifications, so a repeated announcement does no harm.
    EXPECT_TRUE(model.clientExited(24).empty());
    EXPECT_TRUE(model.portExited(24, 0).empty());

    // Plugged in again under the same sequencer address: new objects.
    model.portStarted(keyboard, keyboardMidi);
    for (MidiRef ref : {model.devices()[0], model.sources()[0], model.destinations()[0]})
        for (MidiRef old : {device, entity, source, destination}) EXPECT_NE(ref, old);
}

// Where the machine has no sequencer device (like most build machines), the client cannot be made;
// everything else must then fail or read as empty, quietly.
TEST(LinuxMidiSystem, WithoutASequencerEverythingFailsQuietly) {
    // The default sequencer is tried only where its device file is missing, as otherwise the
    // client could be made. The invented name runs on machines with a sequencer too, so the test
    // always covers at least one case.
    for (const char* sequencer : {"default", "no-such-sequencer"}) {
        if (std::string(sequencer) == "default" && std::filesystem::exists("/dev/snd/seq")) continue;
        LinuxMidiSystem midi(nullptr, sequencer);
        ::testing::internal::CaptureStderr();
        // ALSA's library prints its errors to standard error unless a handler is set, which is why
        // the output is captured around this one call and expected to be empty.
        int status = midi.createClient("Stagewarden test", [](const MidiNotification&) {});
        std::string errorText = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(status, 0) << sequencer;
        EXPECT_EQ(errorText, "") << sequencer;
        EXPECT_TRUE(midi.devices().empty());
        EXPECT_TRUE(midi.sources().empty());
        EXPECT_TRUE(midi.destinations().empty());
        EXPECT_EQ(midi.typeOf(1), std::nullopt);
        auto input = midi.createInputPort("in", [](const std::vector<MidiPacket>&, std::uint64_t) {});
        EXPECT_FALSE(input.ok());
        auto output = midi.createOutputPort("out");
        EXPECT_FALSE(output.ok());
        // Results that are not ok still have a `ref` to pass on. Calls that use it have to answer
        // with a non-zero status, since there is no client behind them.
        EXPECT_NE(midi.connectSource(input.ref, 1, 7), 0);
        EXPECT_NE(midi.send(output.ref, 1, {0x90, 0x3C, 0x64}), 0);
        auto source = midi.createVirtualSource("Self-Check");
        EXPECT_FALSE(source.ok());
        EXPECT_NE(midi.received(source.ref, {0xF8}), 0);
        EXPECT_NE(midi.disposeEndpoint(source.ref), 0);
    }
}

// Two clients of a real sequencer: one offers a virtual source, the other listens to it.
TEST(LinuxMidiSystem, VirtualSourceReachesAnotherClientsInputPort) {
    if (!std::filesystem::exists("/dev/snd/seq")) GTEST_SKIP() << "this machine has no ALSA sequencer device";
    // Qt keeps a reference to `argc` and uses `argv` for as long as the application object lives,
    // so both are local variables that outlast `app`, and the list ends in a null pointer.
    int argc = 1;
    char name[] = "test";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    QtEventLoop loop;
    // Both clients share one event loop, made after `app` and before them, so on leaving the test
    // they are destroyed first, then the loop, then the application.
    LinuxMidiSystem sender(&loop), listener(&loop);
    std::vector<MidiNotification> notes;
    ASSERT_EQ(
        listener.createClient("Stagewarden listener", [&](const MidiNotification& n) { notes.push_back(n); }),
        0);
    ASSERT_EQ(sender.createClient("Stagewarden sender", {}), 0);
    auto out = sender.createVirtualSource("Test Out");
    ASSERT_TRUE(out.ok());

    // Waits up to five seconds for the condition while events are processed, so that notifications
    // can arrive in the meantime. The result is false if the time runs out.
    auto waitFor = [](const std::function<bool()>& done) {
        return test::waitWithEvents(done, std::chrono::seconds(5));
    };
    MidiRef seen = 0;
    // 0 means not found yet. The name is looked up through the listener, because `n.child` is the
    // listener's reference for the source; `out.ref` is the sender's and is used only with the
    // sender.
    ASSERT_TRUE(waitFor([&] {
        for (const auto& n : notes)
            if (n.kind == Kind::added && n.childType == Type::source &&
                listener.stringProperty(n.child, MidiProperty::name) == "Test Out")
                seen = n.child;
        return seen != 0;
    }));
    EXPECT_EQ(listener.entityOf(seen), std::nullopt);

    // The callback adds to `got` and the test reads it, both only while holding this lock, so the
    // two may run on different threads.
    std::mutex mutex;
    std::vector<std::pair<Bytes, std::uint64_t>> got;
    auto in =
        listener.createInputPort("in", [&](const std::vector<MidiPacket>& packets, std::uint64_t connection) {
            std::lock_guard lock(mutex);
            for (const auto& p : packets) got.emplace_back(p.bytes, connection);
        });
    ASSERT_TRUE(in.ok());
    // 77 is a number of the test's choosing. It comes back as `connection` with each packet, which
    // is how one input port can tell its sources apart.
    ASSERT_EQ(listener.connectSource(in.ref, seen, 77), 0);
    // Five bytes hold two controller messages, the second by running status. The listener gets
    // them as two packets, B0 31 7F and B0 31 00, each with its status written out, hence the wait
    // for two entries.
    ASSERT_EQ(sender.received(out.ref, {0xB0, 0x31, 0x7F, 0x31, 0x00}), 0);
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard lock(mutex);
        return got.size() >= 2;
    }));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(got[0], (std::pair<Bytes, std::uint64_t>{{0xB0, 0x31, 0x7F}, 77}));
        EXPECT_EQ(got[1], (std::pair<Bytes, std::uint64_t>{{0xB0, 0x31, 0x00}, 77}));
    }
    EXPECT_NE(sender.received(out.ref, {0xB0, 0x31}), 0);  // not a whole message: nothing is sent

    // Disposing of the source at the sender has to reach the listener as a removal of the same
    // reference it was given when the source appeared. After that the listener no longer knows its
    // type.
    ASSERT_EQ(sender.disposeEndpoint(out.ref), 0);
    EXPECT_TRUE(waitFor([&] {
        for (const auto& n : notes)
            if (n.kind == Kind::removed && n.child == seen) return true;
        return false;
    }));
    EXPECT_EQ(listener.typeOf(seen), std::nullopt);
}

}  // namespace
}  // namespace roomtrace
