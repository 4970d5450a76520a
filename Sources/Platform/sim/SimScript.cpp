// Reading the studio file's script: each step is checked here, so that playing it cannot fail on its
// form. A bad step is described once and left out; the others still play.

#include <cmath>
#include <functional>
#include <map>
#include <sstream>

#include "Platform/sim/SimParse.hpp"

namespace roomtrace::simparse {

namespace {

// Thrown inside one step's reading only; caught by `script` and turned into a problem text.
struct BadStep {
    // Holds the bare reason; script puts the step's number and kind in front of it.
    Error error;
};

// Because this never returns, the readers can use an optional right after checking it, and a
// lambda may end in a call to it without a return value.
[[noreturn]] void bad(std::string why) { throw BadStep{Error(std::move(why))}; }

// An empty text is refused like a missing one, so callers get at least one character.
std::string required(const json& step, const char* key) {
    auto value = text(step, key);
    if (!value || value->empty()) bad(std::string("needs \"") + key + "\" (a text)");
    return *value;
}

// Takes the message as a list of values or as one hexadecimal text: "90 3C 7F" becomes the bytes
// 144, 60 and 127.
std::vector<std::uint8_t> bytes(const json& step) {
    auto it = step.find("bytes");
    if (it == step.end()) bad("needs \"bytes\"");
    std::vector<std::uint8_t> out;
    if (it->is_string()) {
        std::istringstream in(it->get<std::string>());
        std::string piece;
        // Splits at any white space. Bytes written together, such as "903C", form one piece whose
        // value is above 0xFF, and are refused.
        while (in >> piece) {
            unsigned value = 0;
            auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value, 16);
            // The pieces carry no prefix: in "0x90" the parse stops at the x, so the end check
            // fails.
            if (ec != std::errc() || end != piece.data() + piece.size() || value > 0xFF)
                bad("\"bytes\" holds \"" + piece + "\", not a hexadecimal byte");
            out.push_back(static_cast<std::uint8_t>(value));
        }
    } else if (it->is_array()) {
        for (const auto& item : *it) {
            // Unlike the text form, list items follow the rules of integerValue, so 144 and "0x90"
            // are both accepted and "90" as a text is not.
            auto value = integerValue<int>(item);
            if (!value || *value < 0 || *value > 0xFF) bad("\"bytes\" holds a value that is not a byte");
            out.push_back(static_cast<std::uint8_t>(*value));
        }
    } else {
        bad("\"bytes\" is neither a list nor a hexadecimal text");
    }
    // Catches an empty list as well as a blank text, and has to come before front() is called
    // below, which needs at least one byte.
    if (out.empty()) bad("\"bytes\" is empty");
    if (out.size() > simMidiMessageLimit)
        bad("the message has " + std::to_string(out.size()) + " bytes, more than the limit of " +
            std::to_string(simMidiMessageLimit));
    // MIDI status bytes have the top bit set and data bytes do not. A message that starts with
    // data, such as 3C 7F, is therefore refused.
    if (out.front() < 0x80) bad("the message does not begin with a status byte");
    return out;
}

// Joins the entry readers, which return a reason, to the step readers, which throw one. The key
// goes in front of the reason so that the problem text shows where in the step it arose.
template <typename T>
T entry(const json& step, const char* key, Result<T> (*read)(const json&)) {
    auto it = step.find(key);
    if (it == step.end()) bad(std::string("needs \"") + key + "\"");
    auto value = read(*it);
    if (!value) bad(std::string("\"") + key + "\": " + value.error().message());
    return std::move(*value);
}

simstep::UsbAttach usbAttach(const json& step) {
    simstep::UsbAttach action;
    // Both keys may be given together; the single device then comes before those of the list.
    if (step.contains("device")) action.devices.push_back(entry(step, "device", usbDevice));
    if (auto it = step.find("devices"); it != step.end()) {
        if (!it->is_array()) bad("\"devices\" is not a list");
        for (std::size_t i = 0; i < it->size(); ++i) {
            auto device = usbDevice((*it)[i]);
            // One unreadable device throws away the whole step, including the devices read before
            // it, so a step is never played in part because of its form.
            if (!device) bad("device " + std::to_string(i) + ": " + device.error().message());
            action.devices.push_back(std::move(*device));
        }
    }
    // Also reached when "devices" is present but an empty list.
    if (action.devices.empty()) bad("needs \"device\" or \"devices\"");
    return action;
}

simstep::UsbDetach usbDetach(const json& step) {
    simstep::UsbDetach action;
    // Presence is checked apart from the value, so that an id of the wrong form is reported and
    // not mistaken for a missing one.
    if (step.contains("id")) {
        auto id = integer<std::uint64_t>(step, "id");
        if (!id) bad("\"id\" is not a device id");
        action.ids.push_back(*id);
    }
    if (auto it = step.find("ids"); it != step.end()) {
        if (!it->is_array()) bad("\"ids\" is not a list");
        for (const auto& item : *it) {
            // The same rules as for the single id: 16 and "0x10" name the same device.
            auto id = integerValue<std::uint64_t>(item);
            if (!id) bad("\"ids\" holds a value that is not a device id");
            action.ids.push_back(*id);
        }
    }
    // An empty "ids" list without an "id" ends here too.
    if (action.ids.empty()) bad("needs \"id\" or \"ids\"");
    return action;
}

simstep::Power power(const json& step) {
    // Built on the first call and kept. The names are matched exactly, including upper and lower
    // case.
    static const std::map<std::string, PowerMessage> messages = {
        {"canSleep", PowerMessage::canSleep},
        {"willSleep", PowerMessage::willSleep},
        {"willNotSleep", PowerMessage::willNotSleep},
        {"hasPoweredOn", PowerMessage::hasPoweredOn}};
    auto name = required(step, "message");
    auto it = messages.find(name);
    if (it == messages.end()) bad("unknown message \"" + name + "\"");
    return {it->second};
}

std::int32_t pid(const json& step) {
    // Takes any value that fits 32 signed bits, so 0 and negative numbers pass. A value too large
    // is reported just like a missing one.
    auto value = integer<std::int32_t>(step, "pid");
    if (!value) bad("needs \"pid\" (an integer)");
    return *value;
}

// Serves three kinds of step. The kind sets its own count and interval first, and the step's own
// keys are applied afterwards, so they win: a "midiLoop" with "count" 5 sends 5 with the interval
// still at 0.002.
simstep::MidiEmit midiEmit(const json& step, const std::string& kind) {
    simstep::MidiEmit action;
    action.source = required(step, "source");
    action.bytes = bytes(step);
    if (kind == "midiLoop") {
        action.count = 20;
        action.interval = 0.002;
    }
    // Only this kind must name an "echo"; for the other two the key is not read.
    if (kind == "midiEcho") {
        // Enough repeats for a listener to tell an echo from chance.
        action.echo = required(step, "echo");
        action.count = 10;
        action.interval = 0.1;
    }
    if (step.contains("count")) {
        auto count = integer<int>(step, "count");
        // A count out of range, or not an integer, drops the step and is not pulled into range.
        if (!count || *count < 1 || *count > 100000) bad("\"count\" must be a whole number from 1 to 100000");
        action.count = *count;
    }
    // Unlike the count, a time out of range is moved to the nearest limit, so an interval of -1
    // becomes 0 and 5000 becomes 3600. A value that is not a number counts as absent, and the
    // preset stays.
    action.interval = std::clamp(number(step, "interval").value_or(action.interval), 0.0, 3600.0);
    action.echoDelay = std::clamp(number(step, "echoDelay").value_or(action.echoDelay), 0.0, 10.0);
    return action;
}

simstep::Cs12Press cs12Press(const json& step) {
    simstep::Cs12Press action;
    action.device = text(step, "device");
    // A button is a short way to name a controller number. With neither "button" nor "cc" the
    // action keeps the number it was created with.
    if (auto button = text(step, "button")) {
        if (*button == "play")
            action.cc = 0x31;
        else if (*button == "stop")
            action.cc = 0x30;
        else
            bad("\"button\" is \"" + *button + "\" (play or stop, or give \"cc\")");
    }
    // Read after the button, so an explicit number wins: "play" together with "cc" 5 gives 5. An
    // unknown button still drops the step, even when a "cc" is given.
    if (step.contains("cc")) {
        auto cc = integer<int>(step, "cc");
        if (!cc || *cc < 0 || *cc > 127) bad("\"cc\" must be a controller number from 0 to 127");
        action.cc = *cc;
    }
    return action;
}

simstep::AudioDefault audioDefault(const json& step) {
    simstep::AudioDefault action{text(step, "output"), text(step, "input")};
    // One of the two is enough, and the other stays empty in the action. A value that is not a
    // text counts as absent.
    if (!action.output && !action.input) bad("needs \"output\" or \"input\" (a device uid)");
    return action;
}

simstep::AudioRate audioRate(const json& step) {
    auto rate = number(step, "rate");
    // Whole numbers are accepted, so 48000 is read as 48000.0.
    if (!rate || *rate <= 0) bad("needs \"rate\" (hertz, above 0)");
    return {required(step, "device"), *rate};
}

simstep::AudioClock audioClock(const json& step) {
    auto id = integer<std::uint32_t>(step, "clockSourceId");
    if (!id) bad("needs \"clockSourceId\" (an integer)");
    // The name of the clock source may be left out; the device and the id may not.
    return {required(step, "device"), *id, text(step, "clockSource")};
}

simstep::AudioAggregate audioAggregate(const json& step) {
    simstep::AudioAggregate action{required(step, "device"), text(step, "main"), std::nullopt};
    auto members = audioMembers(step);
    // A malformed "members" list is an error and drops the step, while a missing one is an empty
    // optional inside a successful result and is judged below.
    if (!members) bad(members.error().message());
    action.members = std::move(*members);
    if (!action.main && !action.members) bad("needs \"main\" or \"members\"");
    return action;
}

simstep::AudioOverload audioOverload(const json& step) {
    simstep::AudioOverload action{required(step, "device"), 1};
    if (step.contains("count")) {
        // Without the key the count stays at 1. With it, the value must be readable, so a mistyped
        // count does not silently become 1.
        auto count = integer<int>(step, "count");
        if (!count || *count < 1 || *count > 1000000)
            bad("\"count\" must be a whole number from 1 to 1000000");
        action.count = *count;
    }
    return action;
}

simstep::Daw dawStep(const json& step) {
    // Each answer may be true, false or not given, and false counts as given. A value of another
    // type, such as "yes", counts as not given, so a step holding nothing else is refused below.
    simstep::Daw action{boolean(step, "answers"), boolean(step, "clock"), boolean(step, "playing")};
    if (!action.answers && !action.clock && !action.playing)
        bad("needs \"answers\", \"clock\" or \"playing\"");
    return action;
}

using Reader = std::function<SimAction(const json&, const std::string&)>;

// Maps the text of a step's "do" to its reader. Every reader is handed the kind as well, though
// only midiEmit uses it, since it stands behind three names. A new kind of step needs an entry
// here and a lambda in SimSession::play, where a kind without its own lambda falls to playAudio.
const std::map<std::string, Reader>& readers() {
    static const std::map<std::string, Reader> table = {
        {"attach", [](const json& s, const std::string&) -> SimAction { return usbAttach(s); }},
        {"detach", [](const json& s, const std::string&) -> SimAction { return usbDetach(s); }},
        {"sleep",
         [](const json&, const std::string&) -> SimAction {
             // Same action as a "power" step with the message "willSleep"; no other key of the
             // step is read.
             return simstep::Power{PowerMessage::willSleep};
         }},
        {"wake",
         [](const json&, const std::string&) -> SimAction {
             // Same action as a "power" step with the message "hasPoweredOn".
             return simstep::Power{PowerMessage::hasPoweredOn};
         }},
        {"power", [](const json& s, const std::string&) -> SimAction { return power(s); }},
        {"processStart",
         [](const json& s, const std::string&) -> SimAction {
             return simstep::ProcessStart{entry(s, "process", process)};
         }},
        {"processEnd",
         [](const json& s, const std::string&) -> SimAction { return simstep::ProcessEnd{pid(s)}; }},
        {"host",
         [](const json& s, const std::string&) -> SimAction {
             return simstep::Host{entry(s, "host", host)};
         }},
        {"midiAdd",
         [](const json& s, const std::string&) -> SimAction {
             // When a step has both keys, "device" wins and "port" is not read.
             if (s.contains("device")) return simstep::MidiAddDevice{entry(s, "device", midiDevice)};
             if (s.contains("port")) return simstep::MidiAddPort{entry(s, "port", midiPort)};
             bad("needs \"device\" or \"port\"");
         }},
        {"midiOffline",
         [](const json& s, const std::string&) -> SimAction {
             // Going offline and coming back share one action type, and the flag tells them apart.
             return simstep::MidiOffline{required(s, "device"), true};
         }},
        {"midiOnline",
         [](const json& s, const std::string&) -> SimAction {
             return simstep::MidiOffline{required(s, "device"), false};
         }},
        {"midiRemove",
         [](const json& s, const std::string&) -> SimAction {
             return simstep::MidiRemove{required(s, "name")};
         }},
        {"midiName",
         [](const json& s, const std::string&) -> SimAction {
             return simstep::MidiName{required(s, "port"), required(s, "name")};
         }},
        {"cs12Press", [](const json& s, const std::string&) -> SimAction { return cs12Press(s); }},
        {"midiEmit", [](const json& s, const std::string& k) -> SimAction { return midiEmit(s, k); }},
        {"midiEcho", [](const json& s, const std::string& k) -> SimAction { return midiEmit(s, k); }},
        {"midiLoop", [](const json& s, const std::string& k) -> SimAction { return midiEmit(s, k); }},
        {"daw", [](const json& s, const std::string&) -> SimAction { return dawStep(s); }},
        {"audioAdd",
         [](const json& s, const std::string&) -> SimAction {
             return simstep::AudioAdd{entry(s, "device", audioDevice)};
         }},
        {"audioRemove",
         [](const json& s, const std::string&) -> SimAction {
             return simstep::AudioRemove{required(s, "device")};
         }},
        {"audioDefault", [](const json& s, const std::string&) -> SimAction { return audioDefault(s); }},
        {"audioRate", [](const json& s, const std::string&) -> SimAction { return audioRate(s); }},
        {"audioClock", [](const json& s, const std::string&) -> SimAction { return audioClock(s); }},
        {"audioAggregate", [](const json& s, const std::string&) -> SimAction { return audioAggregate(s); }},
        {"audioDead",
         [](const json& s, const std::string&) -> SimAction {
             return simstep::AudioDead{required(s, "device")};
         }},
        {"overload", [](const json& s, const std::string&) -> SimAction { return audioOverload(s); }},
    };
    return table;
}

// A script plays for at most a year.
constexpr double latestStep = 365.0 * 24 * 3600;

// A stream drops trailing zeros, so 90.0 is shown as "90", where std::to_string would give
// "90.000000".
std::string seconds(double value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

}  // namespace

std::vector<SimStep> script(const json& list, Problems& problems) {
    std::vector<SimStep> steps;
    for (std::size_t index = 0; index < list.size(); ++index) {
        const json& item = list[index];
        // The number is the position in the list as written and counts bad steps too. The same
        // number goes into the step, so that problems found while playing point to the same place.
        std::string label = "step " + std::to_string(index);
        try {
            if (!item.is_object()) bad("not an object");
            auto kind = text(item, "do");
            if (!kind) bad("needs \"do\", the kind of step");
            // Added as soon as the kind is known, so later complaints about this step name it.
            label += " (\"" + *kind + "\")";
            auto at = number(item, "at");
            if (!at) bad("needs \"at\", the seconds after the start");
            if (*at < 0 || !std::isfinite(*at)) bad("\"at\" is " + seconds(*at) + ", before the start");
            if (*at > latestStep) bad("\"at\" is " + seconds(*at) + ", more than a year after the start");
            // The comparison is with the last step that was kept. If steps at 0, 10 and 5 seconds
            // are listed and the one at 10 is dropped as unknown, the one at 5 still plays. Equal
            // times are allowed and play in list order. SimSession::playDue relies on this order,
            // as it waits for the first step that is not yet due and looks no further.
            if (!steps.empty() && *at < steps.back().at)
                bad("\"at\" is " + seconds(*at) + ", before the step ahead of it (" +
                    seconds(steps.back().at) + ")");
            auto reader = readers().find(*kind);
            if (reader == readers().end()) bad("unknown step");
            // The reader runs before push_back is entered, so a step it throws out leaves the list
            // untouched.
            steps.push_back({index, *at, reader->second(item, *kind)});
        } catch (const BadStep& bad) {
            // Only BadStep is caught, so any other exception ends the reading of the script.
            problems.add(label + ": " + bad.error.message() + "; skipped");
        }
    }
    return steps;
}

}  // namespace roomtrace::simparse
