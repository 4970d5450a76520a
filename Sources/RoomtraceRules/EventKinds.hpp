#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace roomtrace {

// Every kind of event the system writes or reads, spelled here and nowhere else. Writers, parsers and
// rules name a kind by its constant; the table below says who writes it and what its fields hold.
namespace EventKind {

// The background agent and the in-process recorder.
inline constexpr std::string_view start = "START";
inline constexpr std::string_view stop = "STOP";
inline constexpr std::string_view present = "PRESENT";
inline constexpr std::string_view join = "JOIN";
inline constexpr std::string_view leave = "LEAVE";
inline constexpr std::string_view sleep = "SLEEP";
inline constexpr std::string_view noSleep = "NOSLEEP";
inline constexpr std::string_view wake = "WAKE";
inline constexpr std::string_view usbFailed = "HUBTRAIL";
inline constexpr std::string_view load = "LOAD";
inline constexpr std::string_view audioOverload = "AUDIO_OVERLOAD";
inline constexpr std::string_view overloadWatch = "OVERLOAD_WATCH";
inline constexpr std::string_view procStart = "PROC_START";
inline constexpr std::string_view procRunning = "PROC_RUNNING";
inline constexpr std::string_view procEnd = "PROC_END";

// The background agent alone.
inline constexpr std::string_view audioPresent = "AUDIO_PRESENT";
inline constexpr std::string_view audioDeviceAdd = "AUDIO_DEVICE_ADD";
inline constexpr std::string_view audioDeviceRemove = "AUDIO_DEVICE_REMOVE";
inline constexpr std::string_view audioDefaults = "AUDIO_DEFAULTS";
inline constexpr std::string_view defaultOutput = "DEFAULT_OUTPUT";
inline constexpr std::string_view defaultInput = "DEFAULT_INPUT";
inline constexpr std::string_view aggregateClock = "AGG_CLOCK";
inline constexpr std::string_view clockSource = "CLOCK_SOURCE";
inline constexpr std::string_view sampleRate = "SAMPLE_RATE";
inline constexpr std::string_view deviceDead = "DEVICE_DEAD";
inline constexpr std::string_view deviceOverload = "DEVICE_OVERLOAD";
inline constexpr std::string_view midiPresent = "MIDI_PRESENT";
inline constexpr std::string_view midiAdd = "MIDI_ADD";
inline constexpr std::string_view midiRemove = "MIDI_REMOVE";
inline constexpr std::string_view midiOnline = "MIDI_ONLINE";
inline constexpr std::string_view midiOffline = "MIDI_OFFLINE";
inline constexpr std::string_view midiName = "MIDI_NAME";
inline constexpr std::string_view procRecent = "PROC_RECENT";
inline constexpr std::string_view midiWho = "MIDI_WHO";
inline constexpr std::string_view midiEcho = "MIDI_ECHO";
inline constexpr std::string_view midiLoop = "MIDI_LOOP";
inline constexpr std::string_view loopListen = "LOOP_LISTEN";
inline constexpr std::string_view cs12Listen = "CS12_LISTEN";
inline constexpr std::string_view cs12Press = "CS12_PRESS";
inline constexpr std::string_view cs12Transport = "CS12_TRANSPORT";
inline constexpr std::string_view cs12PressFailed = "CS12_PRESS_FAILED";
inline constexpr std::string_view ccGap = "CC_GAP";
inline constexpr std::string_view ccLoopStart = "CC_LOOP_START";
inline constexpr std::string_view ccLoopEnd = "CC_LOOP_END";

// ControlCore's own log, as its importer names its lines.
inline constexpr std::string_view ccAttach = "CC_ATTACH";
inline constexpr std::string_view ccRegister = "CC_REGISTER";
inline constexpr std::string_view ccUnregister = "CC_UNREGISTER";
inline constexpr std::string_view ccOther = "CC";

// The command line's checks.
inline constexpr std::string_view echoTest = "ECHO_TEST";
inline constexpr std::string_view echoTestDone = "ECHO_TEST_DONE";
inline constexpr std::string_view usbSpeed = "USB_SPEED";
inline constexpr std::string_view usbSlow = "USB_SLOW";
inline constexpr std::string_view usbOk = "USB_OK";

}  // namespace EventKind

// One event as a watcher makes it, before the writer stamps it with the time: its kind and its fields.
struct EventLine {
    std::string kind;
    std::vector<std::string> fields;

    bool operator==(const EventLine&) const = default;
};

// Who writes a kind; a kind may have several writers.
namespace KindWriter {
inline constexpr std::uint8_t agent = 1;
inline constexpr std::uint8_t recorder = 2;
inline constexpr std::uint8_t controlCore = 4;
inline constexpr std::uint8_t cli = 8;
}  // namespace KindWriter

// The line the timeline makes of a kind, looked up once per event; `none` for the kinds it passes over.
enum class TimelineTag : std::uint8_t {
    none,
    attach,
    link,
    unlink,
    transport,
    procStart,
    procRunning,
    procEnd,
    join,
    leave,
    overload,
    usbSlow,
    usbOk,
    usbSpeed,
    sleep,
    wake,
    stop,
    start,
    midiWho,
    midiEcho,
    midiLoop,
    echoTest,
    echoTestDone
};

// How the parity report compares a kind both recorders write.
enum class ParityCompare : std::uint8_t { none, totals, paired };

struct EventKindInfo {
    static constexpr std::size_t maxFields = 6;

    std::string_view name;
    std::uint8_t writers = 0;
    // What each field holds, in order; the list ends at the first empty entry. A kind whose last field
    // may be left out or repeated says so in that field's text.
    std::array<std::string_view, maxFields> fields{};
    ParityCompare parity = ParityCompare::none;
    // Paired kinds: bit i set when field i identifies one happening.
    std::uint8_t parityKey = 0;
    TimelineTag timeline = TimelineTag::none;
    // Written all day to keep the picture whole (presence, load, ControlCore's chatter) and never read by
    // the panel: its refreshes leave these in the store.
    bool routine = false;

    constexpr std::size_t fieldCount() const {
        std::size_t n = 0;
        while (n < fields.size() && !fields[n].empty()) ++n;
        return n;
    }
    std::vector<std::size_t> keyPositions() const {
        std::vector<std::size_t> positions;
        for (std::size_t i = 0; i < maxFields; ++i)
            if (parityKey & (1u << i)) positions.push_back(i);
        return positions;
    }
};

namespace detail {
inline constexpr std::uint8_t both = KindWriter::agent | KindWriter::recorder;
// Name, location, bus label, vendor and product, registry id; pairs match on all but the bus label,
// which depends on what each writer has seen of the bus.
inline constexpr std::array<std::string_view, EventKindInfo::maxFields> usbFields = {
    "device name", "location 0x%08x", "bus label", "vendor:product %04x:%04x", "registry id 0x%llx"};
inline constexpr std::uint8_t usbKey = 0b11011;
inline constexpr std::array<std::string_view, EventKindInfo::maxFields> procStartFields = {
    "label", "pid <n>", "by <starter>", "command, shortened"};
}  // namespace detail

inline constexpr std::array<EventKindInfo, 53> eventKinds = {{
    {EventKind::start,
     detail::both,
     {"pid <n>", "power-events on|FAILED", "midi state", "control core state"},
     ParityCompare::none,
     0,
     TimelineTag::start},
    {EventKind::stop, detail::both, {}, ParityCompare::none, 0, TimelineTag::stop},
    {EventKind::present, detail::both, detail::usbFields, ParityCompare::none, 0, TimelineTag::none, true},
    {EventKind::join, detail::both, detail::usbFields, ParityCompare::paired, detail::usbKey,
     TimelineTag::join},
    {EventKind::leave, detail::both, detail::usbFields, ParityCompare::paired, detail::usbKey,
     TimelineTag::leave},
    {EventKind::sleep, detail::both, {}, ParityCompare::paired, 0, TimelineTag::sleep},
    {EventKind::noSleep, detail::both, {}, ParityCompare::paired},
    {EventKind::wake, detail::both, {}, ParityCompare::paired, 0, TimelineTag::wake},
    {EventKind::usbFailed, KindWriter::recorder, {"FAILED, when USB cannot be watched"}},
    {EventKind::load,
     detail::both,
     {"cpu <n>%", "mem free <n>%", "load <x.x>", "Logic <n>%", "<audio daemon> <n>%", "cs12 link <n>/s"},
     ParityCompare::none,
     0,
     TimelineTag::none,
     true},
    {EventKind::audioOverload,
     detail::both,
     {"count", "causes", "devices"},
     ParityCompare::totals,
     0,
     TimelineTag::overload},
    {EventKind::overloadWatch, detail::both, {"what happened to the stream"}},
    {EventKind::procStart, detail::both, detail::procStartFields, ParityCompare::paired, 0b11,
     TimelineTag::procStart},
    {EventKind::procRunning, detail::both, detail::procStartFields, ParityCompare::none, 0,
     TimelineTag::procRunning},
    {EventKind::procEnd,
     detail::both,
     {"label", "pid <n>", "ran <n> s"},
     ParityCompare::paired,
     0b11,
     TimelineTag::procEnd},

    {EventKind::audioPresent,
     KindWriter::agent,
     {"device", "<rate> Hz", "clock, or aggregate and clock", "members, for an aggregate only"},
     ParityCompare::none,
     0,
     TimelineTag::none,
     true},
    {EventKind::audioDeviceAdd, KindWriter::agent, {"device", "<rate> Hz", "clock <source>"}},
    {EventKind::audioDeviceRemove, KindWriter::agent, {"device"}},
    {EventKind::audioDefaults, KindWriter::agent, {"output <device>", "input <device>"}},
    {EventKind::defaultOutput, KindWriter::agent, {"<before> -> <now>"}},
    {EventKind::defaultInput, KindWriter::agent, {"<before> -> <now>"}},
    {EventKind::aggregateClock, KindWriter::agent, {"device", "clock <before> -> <now>", "members"}},
    {EventKind::clockSource, KindWriter::agent, {"device", "<before> -> <now>"}},
    {EventKind::sampleRate, KindWriter::agent, {"device", "<before> -> <now> Hz"}},
    {EventKind::deviceDead, KindWriter::agent, {"device"}},
    {EventKind::deviceOverload, KindWriter::agent, {"device", "count"}},
    {EventKind::midiPresent,
     KindWriter::agent,
     {"object type", "name", "driver", "online|offline"},
     ParityCompare::none,
     0,
     TimelineTag::none,
     true},
    {EventKind::midiAdd, KindWriter::agent, {"object type", "name", "driver"}},
    {EventKind::midiRemove, KindWriter::agent, {"object type", "name", "driver"}},
    {EventKind::midiOnline, KindWriter::agent, {"object type", "name", "driver"}},
    {EventKind::midiOffline, KindWriter::agent, {"object type", "name", "driver"}},
    {EventKind::midiName, KindWriter::agent, {"object type", "name"}},
    {EventKind::procRecent,
     KindWriter::agent,
     {"processes started lately"},
     ParityCompare::none,
     0,
     TimelineTag::none,
     true},
    {EventKind::midiWho,
     KindWriter::agent,
     {"class", "who", "ports", "evidence"},
     ParityCompare::none,
     0,
     TimelineTag::midiWho},
    {EventKind::midiEcho,
     KindWriter::agent,
     {"to", "from", "<matches>/<of>", "<ms> ms", "channel"},
     ParityCompare::none,
     0,
     TimelineTag::midiEcho},
    {EventKind::midiLoop,
     KindWriter::agent,
     {"to", "<n> repeats in <ms> ms"},
     ParityCompare::none,
     0,
     TimelineTag::midiLoop},
    {EventKind::loopListen, KindWriter::agent, {"<n> sources", "names"}},
    {EventKind::cs12Listen, KindWriter::agent, {"what is listened to"}},
    {EventKind::cs12Press, KindWriter::agent, {"controller", "cc <n>", "button"}},
    {EventKind::cs12Transport,
     KindWriter::agent,
     {"button", "was playing|was stopped", "outcome", "messages"},
     ParityCompare::none,
     0,
     TimelineTag::transport},
    {EventKind::cs12PressFailed, KindWriter::agent, {"button", "what happened", "messages"}},
    {EventKind::ccGap, KindWriter::agent, {"what was skipped"}},
    {EventKind::ccLoopStart, KindWriter::agent, {"loop start time", "re-attaches"}},
    {EventKind::ccLoopEnd, KindWriter::agent, {"loop start time", "re-attaches"}},

    {EventKind::ccAttach, KindWriter::controlCore, {"message"}, ParityCompare::none, 0, TimelineTag::attach},
    {EventKind::ccRegister, KindWriter::controlCore, {"message"}, ParityCompare::none, 0, TimelineTag::link},
    {EventKind::ccUnregister,
     KindWriter::controlCore,
     {"message"},
     ParityCompare::none,
     0,
     TimelineTag::unlink},
    {EventKind::ccOther,
     KindWriter::controlCore | KindWriter::agent,
     {"message"},
     ParityCompare::none,
     0,
     TimelineTag::none,
     true},

    {EventKind::echoTest,
     KindWriter::cli,
     {"sent to", "came back from", "<ms> ms", "same or other device"},
     ParityCompare::none,
     0,
     TimelineTag::echoTest},
    {EventKind::echoTestDone,
     KindWriter::cli,
     {"<n> ports", "<n> loops"},
     ParityCompare::none,
     0,
     TimelineTag::echoTestDone},
    {EventKind::usbSpeed,
     KindWriter::cli,
     {"device", "speed before", "speed now", "location"},
     ParityCompare::none,
     0,
     TimelineTag::usbSpeed},
    {EventKind::usbSlow,
     KindWriter::cli,
     {"device", "finding", "why", "key"},
     ParityCompare::none,
     0,
     TimelineTag::usbSlow},
    {EventKind::usbOk,
     KindWriter::cli,
     {"device", "key", "fixed|unplugged"},
     ParityCompare::none,
     0,
     TimelineTag::usbOk},
}};

// The kind's entry, or null for a kind the system does not know.
constexpr const EventKindInfo* findEventKind(std::string_view name) {
    for (const auto& info : eventKinds)
        if (info.name == name) return &info;
    return nullptr;
}

}  // namespace roomtrace
