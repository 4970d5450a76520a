/*
 * Turns the JSON text of a studio into a SimStudio and keeps whatever parts of it are usable.
 * Loading reads the file and hands its text and folder to the parser, which goes through the
 * top-level keys one by one. Lists pass through a shared template that calls one reader per entry,
 * keeps accepted values and records each refusal as a problem. Readers signal refusal through a
 * Result, so the caller decides how it is worded and what is dropped. A studio is returned in
 * every case, so the optional problem list is how a caller learns what was left out.
 */
#include "Platform/sim/SimStudio.hpp"

#include <fstream>
#include <sstream>

#include "Platform/sim/SimParse.hpp"

namespace roomtrace {

namespace simparse {

namespace {

// Entries that are no object or have no integer class are skipped silently, unlike those in
// readList. For example, [{"class": 1}, {"subclass": 2}] gives one interface, with class 1 and no
// subclass.
std::vector<UsbInterface> interfaces(const json& device) {
    std::vector<UsbInterface> list;
    auto it = device.find("interfaces");
    if (it == device.end() || !it->is_array()) return list;
    for (const auto& item : *it) {
        if (!item.is_object()) continue;
        if (auto cls = integer<int>(item, "class")) list.push_back({*cls, integer<int>(item, "subclass")});
    }
    return list;
}

// Only a non-object is refused. The name may stay unset, and missing sources or destinations
// become empty lists.
Result<SimMidiEntity> midiEntity(const json& item) {
    if (!item.is_object()) {
        return Error("an entity is not an object");
    }
    SimMidiEntity entity;
    entity.name = text(item, "name");
    entity.sources = texts(item, "sources").value_or(std::vector<std::string>{});
    entity.destinations = texts(item, "destinations").value_or(std::vector<std::string>{});
    return entity;
}

// The match is exact, including case; midiDevice refuses a device whose role gives nothing here.
std::optional<SimMidiDevice::Role> role(const std::string& name) {
    if (name == "plain") return SimMidiDevice::Role::plain;
    if (name == "echo") return SimMidiDevice::Role::echo;
    if (name == "cs12") return SimMidiDevice::Role::cs12;
    return std::nullopt;
}

// Calls read on each element and appends what it accepts, keeping the order. An absent key is no
// problem, a value that is not a list is one. If the second of three entries is bad, the first and
// third are kept and the problem names entry 1, since the count starts at 0.
template <typename T, typename Read>
void readList(const json& root, const char* key, Problems& problems, std::vector<T>& out, Read read) {
    auto it = root.find(key);
    if (it == root.end()) return;
    if (!it->is_array()) {
        problems.add(std::string("\"") + key + "\" is not a list; left out");
        return;
    }
    for (std::size_t i = 0; i < it->size(); ++i) {
        if (auto value = read((*it)[i]))
            out.push_back(std::move(*value));
        else
            problems.add(std::string("\"") + key + "\" entry " + std::to_string(i) + ": " +
                         value.error().message() + "; left out");
    }
}

// The range check comes before the cast so that no number outside 0 to 3 becomes a LoginStatus; 4
// gives nothing, and readServices then falls back to notRegistered.
std::optional<LoginStatus> loginStatus(const json& object) {
    auto value = integer<int>(object, "status");
    if (!value || *value < 0 || *value > 3) return std::nullopt;
    return static_cast<LoginStatus>(*value);
}

// With folder "/a/b", "x.json" becomes "/a/b/x.json", while an absolute path is returned as it is.
// With an empty folder a relative name stays relative.
std::filesystem::path resolve(const std::filesystem::path& folder, const std::string& name) {
    std::filesystem::path path(name);
    return path.is_relative() && !folder.empty() ? folder / path : path;
}

void readMidi(const json& midi, SimStudio& studio, Problems& problems) {
    if (!midi.is_object()) {
        problems.add("\"midi\" is not an object; left out");
        return;
    }
    readList(midi, "devices", problems, studio.midiDevices, midiDevice);
    readList(midi, "ports", problems, studio.midiPorts, midiPort);
}

void readAudio(const json& audio, SimStudio& studio, Problems& problems) {
    if (!audio.is_object()) {
        problems.add("\"audio\" is not an object; left out");
        return;
    }
    readList(audio, "devices", problems, studio.audio.devices, audioDevice);
    // Both defaults are stored as written, without checking that a listed device matches.
    studio.audio.defaultOutput = text(audio, "defaultOutput");
    studio.audio.defaultInput = text(audio, "defaultInput");
}

// A power, loginItems or notifications section that is absent or not an object is passed over
// without a problem, leaving the values SimStudio starts with. A present section sets its fields,
// using the fallbacks given here for missing ones.
void readServices(const json& root, SimStudio& studio, Problems& problems,
                  const std::filesystem::path& folder) {
    if (auto it = root.find("power"); it != root.end() && it->is_object())
        studio.powerAvailable = boolean(*it, "available").value_or(true);
    if (auto it = root.find("loginItems"); it != root.end() && it->is_object()) {
        studio.loginItems.status = loginStatus(*it).value_or(LoginStatus::notRegistered);
        studio.loginItems.failure = text(*it, "failure");
        studio.loginItems.needsApproval = boolean(*it, "needsApproval").value_or(false);
    }
    if (auto it = root.find("notifications"); it != root.end() && it->is_object()) {
        studio.notifications.available = boolean(*it, "available").value_or(true);
        if (auto file = text(*it, "file")) studio.notifications.file = resolve(folder, *file);
    }
    if (auto it = root.find("overloadStream"); it != root.end()) {
        // A value that is no object, a missing program and an empty one all end in the same
        // problem below. Only the program is resolved against the folder; the arguments are kept
        // as written.
        auto program = it->is_object() ? text(*it, "program") : std::nullopt;
        if (program && !program->empty())
            studio.overloadStream = CommandLine{resolve(folder, *program).string(),
                                                texts(*it, "arguments").value_or(std::vector<std::string>{})};
        else
            problems.add("\"overloadStream\" needs a \"program\"; left out");
    }
    studio.updateFeed = text(root, "updateFeed");
}

}  // namespace

// Only the id is required. The other figures are optional, so a device that does not state its
// speed differs from one that states 0.
Result<UsbDeviceEntry> usbDevice(const json& item) {
    if (!item.is_object()) {
        return Error("not an object");
    }
    auto id = integer<std::uint64_t>(item, "id");
    if (!id) {
        return Error("no \"id\"");
    }
    UsbDeviceEntry entry;
    entry.id = *id;
    entry.registryName = text(item, "registryName");
    entry.productName = text(item, "productName");
    entry.vendorName = text(item, "vendorName");
    entry.serial = text(item, "serial");
    entry.vendorId = integer<int>(item, "vendorId");
    entry.productId = integer<int>(item, "productId");
    entry.locationId = integer<std::uint32_t>(item, "locationId");
    entry.bcdUsb = integer<int>(item, "bcdUSB");
    entry.bcdDevice = integer<int>(item, "bcdDevice");
    entry.speed = integer<int>(item, "speed");
    entry.deviceClass = integer<int>(item, "deviceClass");
    entry.interfaces = interfaces(item);
    return entry;
}

Result<SimProcess> process(const json& item) {
    if (!item.is_object()) {
        return Error("not an object");
    }
    auto pid = integer<std::int32_t>(item, "pid");
    if (!pid) {
        return Error("no \"pid\"");
    }
    SimProcess process;
    process.pid = *pid;
    auto parent = integer<std::int32_t>(item, "ppid");
    auto started = number(item, "started");
    // Parent and start time are needed together: {"pid": 40, "ppid": 1} gives a process without
    // info, though its path, arguments and load are still read. A missing name alone only leaves
    // the name empty.
    if (parent && started) process.info = ProcessInfo{*parent, *started, text(item, "name").value_or("")};
    process.path = text(item, "path");
    process.arguments = texts(item, "arguments");
    process.cpuShare = number(item, "cpu");
    return process;
}

Result<SimHost> host(const json& item) {
    if (!item.is_object()) {
        return Error("not an object");
    }
    SimHost host;
    auto ticks = item.find("cpuTicks");
    if (ticks != item.end() && ticks->is_object()) {
        auto user = integer<std::uint64_t>(*ticks, "user"), system = integer<std::uint64_t>(*ticks, "system");
        auto idle = integer<std::uint64_t>(*ticks, "idle"), nice = integer<std::uint64_t>(*ticks, "nice");
        // All four counters or none: a partial set leaves cpuTicks unset instead of mixing real
        // counts with made-up zeros.
        if (user && system && idle && nice) host.cpuTicks = CpuTicks{*user, *system, *idle, *nice};
    }
    host.memoryAvailablePercent = integer<int>(item, "memoryAvailablePercent");
    host.loadAverage = number(item, "loadAverage");
    return host;
}

// Needs a non-empty name. An unknown role or one bad entity refuses the whole device, while
// numbers out of range are pulled back into it.
Result<SimMidiDevice> midiDevice(const json& item) {
    if (!item.is_object()) {
        return Error("not an object");
    }
    auto name = text(item, "name");
    if (!name || name->empty()) {
        return Error("no \"name\"");
    }
    SimMidiDevice device;
    device.name = *name;
    device.displayName = text(item, "displayName");
    device.driver = text(item, "driver");
    device.offline = boolean(item, "offline").value_or(false);
    if (auto roleName = text(item, "role")) {
        auto known = role(*roleName);
        if (!known) {
            return Error("unknown role \"" + *roleName + "\" (plain, echo or cs12)");
        }
        device.role = *known;
    }
    // Negative delays become 0; there is no upper limit. A missing value keeps the default of
    // SimMidiDevice.
    device.echoDelay = std::max(0.0, number(item, "echoDelay").value_or(device.echoDelay));
    // Between 1 and 100 echoes: 0 becomes 1 and 250 becomes 100.
    device.echoTimes = std::clamp(integer<int>(item, "echoTimes").value_or(1), 1, 100);
    device.linkRate = std::clamp(number(item, "linkRate").value_or(0.0), 0.0, 1000.0);
    auto entities = item.find("entities");
    if (entities == item.end()) {
        // Without the key, the device gets one entity with one source and one destination, all
        // carrying its name. An empty list is different: it gives a device with no entities.
        device.entities.push_back({device.name, {device.name}, {device.name}});
        return device;
    }
    if (!entities->is_array()) {
        return Error("\"entities\" is not a list");
    }
    for (const auto& entry : *entities) {
        auto entity = midiEntity(entry);
        if (!entity) return entity.error();
        device.entities.push_back(std::move(*entity));
    }
    return device;
}

Result<SimDaw> daw(const json& item) {
    SimDaw daw;
    // Any boolean gives the default settings. midiPort filters out false beforehand, so from there
    // only true arrives.
    if (item.is_boolean()) return daw;
    if (!item.is_object()) {
        return Error("\"daw\" is neither true nor an object");
    }
    daw.answers = boolean(item, "answers").value_or(daw.answers);
    daw.clock = boolean(item, "clock").value_or(daw.clock);
    daw.playing = boolean(item, "playing").value_or(daw.playing);
    // Held between 20 and 300, so 10 becomes 20 and 400 becomes 300.
    daw.tempo = std::clamp(number(item, "tempo").value_or(daw.tempo), 20.0, 300.0);
    daw.answerDelay = std::clamp(number(item, "answerDelay").value_or(daw.answerDelay), 0.0, 10.0);
    return daw;
}

Result<SimMidiPort> midiPort(const json& item) {
    if (!item.is_object()) {
        return Error("not an object");
    }
    SimMidiPort port;
    port.name = text(item, "name");
    auto key = text(item, "key");
    if (!key && !port.name) {
        return Error("neither \"name\" nor \"key\"");
    }
    // An explicit key wins; otherwise the name serves as the key, which the check above guarantees
    // is there.
    port.key = key ? *key : *port.name;
    auto kind = text(item, "kind").value_or("source");
    if (kind != "source" && kind != "destination") {
        return Error("\"kind\" is \"" + kind + "\" (source or destination)");
    }
    port.source = kind == "source";
    // A false value counts the same as no key at all. Other values, null included, go on to daw,
    // which refuses what is neither a boolean nor an object, and the port with it.
    if (auto it = item.find("daw"); it != item.end() && !(it->is_boolean() && !it->get<bool>())) {
        if (!port.source) {
            return Error("only a source can be the DAW's output");
        }
        auto answering = daw(*it);
        if (!answering) return answering.error();
        port.daw = std::move(*answering);
    }
    return port;
}

// Has three outcomes: no key gives a success holding an empty optional, a list gives a filled one
// even if it has no elements, and anything else is an error. Elements that are not objects are
// skipped silently.
Result<std::optional<std::vector<AudioSubDevice>>> audioMembers(const json& item) {
    auto it = item.find("members");
    if (it == item.end()) return std::optional<std::vector<AudioSubDevice>>();
    std::vector<AudioSubDevice> members;
    if (!it->is_array()) {
        return Error("\"members\" is not a list");
    }
    for (const auto& member : *it)
        if (member.is_object()) members.push_back({text(member, "name"), boolean(member, "drift")});
    return std::optional(std::move(members));
}

Result<AudioDeviceInfo> audioDevice(const json& item) {
    if (!item.is_object()) {
        return Error("not an object");
    }
    AudioDeviceInfo device;
    device.uid = text(item, "uid");
    if (!device.uid || device.uid->empty()) {
        return Error("no \"uid\"");
    }
    // An id of 0 stands for none given; when an add step carries it, playAudio assigns the next
    // id.
    device.id = integer<AudioDeviceId>(item, "id").value_or(0);
    device.name = text(item, "name");
    device.nominalRate = number(item, "rate");
    device.clockSourceId = integer<std::uint32_t>(item, "clockSourceId");
    device.clockSourceName = text(item, "clockSource");
    device.isAggregate = boolean(item, "aggregate");
    device.mainSubDeviceUid = text(item, "main");
    auto members = audioMembers(item);
    if (!members) return members.error();
    // Here a missing member list and an empty one come to the same.
    device.members = members->value_or(std::vector<AudioSubDevice>{});
    device.alive = boolean(item, "alive").value_or(true);
    return device;
}

}  // namespace simparse

SimStudio SimStudio::parse(const std::string& content, std::vector<std::string>* problemList,
                           const std::filesystem::path& folder) {
    using namespace simparse;
    Problems problems(problemList);
    SimStudio studio;
    // The last argument turns off exceptions: malformed text gives a discarded value, which is not
    // an object and so is caught by the check below.
    json root = json::parse(content, nullptr, false);
    if (!root.is_object()) {
        problems.add("not a JSON object; the studio is empty");
        return studio;
    }
    readList(root, "usb", problems, studio.usbDevices, usbDevice);
    readList(root, "processes", problems, studio.processes, process);
    // A host that cannot be read costs only its own figures; the sections after it are still
    // parsed.
    if (auto it = root.find("host"); it != root.end()) {
        if (auto figures = host(*it)) {
            studio.cpuTicks = figures->cpuTicks;
            studio.memoryAvailablePercent = figures->memoryAvailablePercent;
            studio.loadAverage = figures->loadAverage;
        } else {
            problems.add("\"host\": " + figures.error().message() + "; left out");
        }
    }
    if (auto it = root.find("midi"); it != root.end()) readMidi(*it, studio, problems);
    if (auto it = root.find("audio"); it != root.end()) readAudio(*it, studio, problems);
    readServices(root, studio, problems, folder);
    if (auto it = root.find("script"); it != root.end()) {
        if (it->is_array())
            studio.script = simparse::script(*it, problems);
        else
            problems.add("\"script\" is not a list; nothing plays");
    }
    return studio;
}

// The problem list may be null, so it is tested before use. An unreadable file gives a default
// studio.
SimStudio SimStudio::load(const std::filesystem::path& file, std::vector<std::string>* problems) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        if (problems) problems->push_back("cannot be read; the studio is empty");
        return {};
    }
    std::ostringstream content;
    content << in.rdbuf();
    // The file's folder becomes the base for relative paths. For a bare file name parent_path is
    // empty, and resolve then leaves such paths unchanged.
    return parse(content.str(), problems, file.parent_path());
}

}  // namespace roomtrace
