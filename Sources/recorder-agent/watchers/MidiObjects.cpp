/*
 * Each notification becomes a log line, and the same name and driver then go to the change
 * handler. names_ is what ties the calls together: snapshot() and additions fill it, removals read
 * and erase it. snapshot() therefore has to run before the first notification, or the removal of
 * an object that was already there is logged with question marks.
 */
#include "watchers/MidiObjects.hpp"

#include "ProcListing.hpp"
#include "CS12Device.hpp"
#include "EventKinds.hpp"

namespace roomtrace::agent {

namespace {
// added() recognises a program's port by the start of this text, so the word "virtual" has to stay
// in front.
constexpr const char* virtualDriver = "virtual (app port)";
constexpr const char* noDriver = "no driver";
constexpr double nameDelay = 0.3;
constexpr double recentEvery = 10;
// The text written when no process qualifies also says 20 s; change both together.
constexpr std::int64_t recentSecs = 20;
constexpr std::size_t recentItems = 25;
}  // namespace

MidiObjects::MidiObjects(Log& log, Runtime& runtime, MidiSystem& midi, const ProcessTable& processes,
                         ChangeHandler noteChange, std::function<void()> connectCS12)
    : log_(log),
      runtime_(runtime),
      midi_(midi),
      processes_(processes),
      noteChange_(std::move(noteChange)),
      connectCS12_(std::move(connectCS12)) {}

std::string MidiObjects::typeName(MidiObjectType type) {
    switch (type) {
        case MidiObjectType::device:
            return "device";
        case MidiObjectType::entity:
            return "entity";
        case MidiObjectType::source:
            return "source";
        case MidiObjectType::destination:
            return "destination";
        case MidiObjectType::externalDevice:
        case MidiObjectType::externalEntity:
        case MidiObjectType::externalSource:
        case MidiObjectType::externalDestination:
            return "external";
        default:
            return "other";
    }
}

std::optional<std::string> MidiObjects::nameOf(MidiRef object) const {
    auto name = midi_.stringProperty(object, MidiProperty::displayName);
    if (!name) name = midi_.stringProperty(object, MidiProperty::name);
    return name;
}

// Endpoints take two steps, through their entity to its device; an entity takes one, and a device
// is its own answer. Other types give nothing.
std::optional<MidiRef> MidiObjects::deviceOf(MidiRef object, MidiObjectType type) const {
    std::optional<MidiRef> device;
    switch (type) {
        case MidiObjectType::source:
        case MidiObjectType::destination:
        case MidiObjectType::externalSource:
        case MidiObjectType::externalDestination:
            if (auto entity = midi_.entityOf(object); entity && *entity != 0)
                device = midi_.deviceOf(*entity);
            break;
        case MidiObjectType::device:
        case MidiObjectType::externalDevice:
            device = object;
            break;
        case MidiObjectType::entity:
        case MidiObjectType::externalEntity:
            device = midi_.deviceOf(object);
            break;
        default:
            break;
    }
    // A reference of 0 stands for no object, so callers see an empty result and not a device 0.
    if (device && *device == 0) device.reset();
    return device;
}

MidiObjects::Described MidiObjects::describe(MidiRef object, MidiObjectType type) const {
    // Starts out as a program's port. Only an object with a device gets its driver looked up, and
    // a device without that property says "no driver".
    Described described{nameOf(object).value_or("?"), virtualDriver};
    if (auto device = deviceOf(object, type))
        described.driver = midi_.stringProperty(*device, MidiProperty::driverOwner).value_or(noDriver);
    return described;
}

void MidiObjects::notified(const MidiNotification& n) {
    using Kind = MidiNotification::Kind;
    if (n.kind == Kind::propertyChanged) {
        // Changes of other properties leave no line and do not reach the change handler.
        if (n.property != MidiProperty::offline) return;
        auto offline = midi_.integerProperty(n.child, MidiProperty::offline).value_or(0);
        auto known = names_.find(n.child);
        // The remembered description comes first, so the line carries the same name as the earlier
        // ones. An unknown object is described on the spot but not remembered.
        Described d = known != names_.end() ? known->second : describe(n.child, n.childType);
        log_.write(offline != 0 ? EventKind::midiOffline : EventKind::midiOnline,
                   {typeName(n.childType), d.name, d.driver});
        noteChange_(d.name, d.driver);
    } else if (n.kind == Kind::added) {
        Described d = describe(n.child, n.childType);
        // Remembered before the handlers run, since a removal takes its description from here
        // alone.
        names_[n.child] = d;
        log_.write(EventKind::midiAdd, {typeName(n.childType), d.name, d.driver});
        noteChange_(d.name, d.driver);
        added(n.child, n.childType, d);
    } else if (n.kind == Kind::removed) {
        auto known = names_.find(n.child);
        Described d = known != names_.end() ? known->second : Described{"?", "?"};
        log_.write(EventKind::midiRemove, {typeName(n.childType), d.name, d.driver});
        noteChange_(d.name, d.driver);
        // Erased so that a later object with the same reference cannot inherit this description.
        names_.erase(n.child);
    }
}

void MidiObjects::added(MidiRef object, MidiObjectType type, const Described& d) {
    if (d.driver.starts_with("virtual")) {
        if (d.name == "?") {
            // The port may get its name only after it is announced, so it is asked again after 0.3
            // s. Object and type are captured by value because the notification may be gone by
            // then.
            runtime_.later(nameDelay, [this, object, type] {
                log_.write(EventKind::midiName,
                           {typeName(type), nameOf(object).value_or("still unnamed (gone or never named)")});
            });
        }
        double now = runtime_.now();
        // One list serves a group of ports made together. After a list at 100 s, a port at 105 s
        // or exactly 110 s writes none, and one at 110.5 s does. An empty list counts too, as the
        // time is set before the processes are looked at.
        if (!lastSnapshot_ || now - *lastSnapshot_ > recentEvery) {
            lastSnapshot_ = now;
            std::string items;
            std::size_t count = 0;
            for (const auto& proc : ProcScan::list(processes_, true, now)) {
                // A process exactly 20 s old is still listed. Skipped processes do not count
                // towards the 25.
                if (proc.secs > recentSecs || proc.cmd.starts_with("/bin/ps ")) continue;
                if (count == recentItems) break;
                // The program is the first word without its folders: "/usr/bin/foo -x" gives
                // "/usr/bin/foo" and then "foo". Both views point into proc.cmd and hold only for
                // this pass.
                std::string_view first = std::string_view(proc.cmd).substr(0, proc.cmd.find(' '));
                auto slash = first.rfind('/');
                std::string_view program = slash == std::string_view::npos ? first : first.substr(slash + 1);
                // An empty first word means the command is empty or begins with a blank; the whole
                // command is shown then.
                if (first.empty()) program = proc.cmd;
                items += (count ? ", " : "") + std::string(program) + "[" + std::to_string(proc.pid) + "]";
                ++count;
            }
            log_.write(EventKind::procRecent, {count ? items : "no process started in the last 20 s"});
        }
    }
    // Reached for device objects as well as programs' ports. An entity asks for a connection
    // whatever its name.
    if (CS12Device::mayBeMidiObject(d.name) || type == MidiObjectType::entity) connectCS12_();
}

// Entries are added or overwritten but not dropped, so on a repeated call the result also counts
// objects remembered earlier.
std::size_t MidiObjects::snapshot() {
    for (MidiRef device : midi_.devices()) {
        names_[device] = describe(device, MidiObjectType::device);
        for (MidiRef entity : midi_.entities(device))
            names_[entity] = describe(entity, MidiObjectType::entity);
    }
    for (MidiRef source : midi_.sources()) names_[source] = describe(source, MidiObjectType::source);
    for (MidiRef destination : midi_.destinations())
        names_[destination] = describe(destination, MidiObjectType::destination);
    return names_.size();
}

// Describes each device afresh and leaves names_ alone, so it does not depend on snapshot().
void MidiObjects::logPresent() {
    for (MidiRef device : midi_.devices()) {
        Described d = describe(device, MidiObjectType::device);
        auto offline = midi_.integerProperty(device, MidiProperty::offline).value_or(0);
        log_.write(EventKind::midiPresent, {"device", d.name, d.driver, offline != 0 ? "offline" : "online"});
    }
}

}  // namespace roomtrace::agent
