/*
 * Keeps a table of MIDI objects, ports and clients under one mutex and plays everything timed as
 * jobs on a single thread. Client calls and script steps check their arguments, change the table
 * and queue jobs; a job looks its object up again by reference, since it may have gone meanwhile,
 * and passes packets to read handlers. Clock and link messages keep going because each tick queues
 * the next. The thread starts with the first client, and nothing is sent before that. Where both
 * locks are needed, calling_ is taken before mutex_.
 */
#include "Platform/sim/SimMidiBus.hpp"

#include <algorithm>
#include <cmath>

#include "Platform/sim/SimSession.hpp"

namespace roomtrace {

namespace {

// The CS12's link message, as its host software expects it.
const std::vector<std::uint8_t> linkMessage = {0xF0, 0x00, 0x01, 0x77, 0x7F, 0x01, 0x0F, 0x7E, 0xF7};
// Bytes per packet: a longer message (System Exclusive) arrives split over several packets.
constexpr std::size_t packetSize = 256;
// Clock ticks go out in small batches rather than one thread wake-up per tick.
constexpr double clockBatch = 0.125;

// Cuts the bytes into consecutive pieces that share one time stamp, in seconds since the system
// clock's epoch. 600 bytes give packets of 256, 256 and 88 bytes; empty input gives no packets.
std::vector<MidiPacket> packets(const std::vector<std::uint8_t>& bytes) {
    double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::vector<MidiPacket> list;
    for (std::size_t at = 0; at < bytes.size(); at += packetSize) {
        auto end = bytes.begin() + static_cast<std::ptrdiff_t>(std::min(bytes.size(), at + packetSize));
        list.push_back({{bytes.begin() + static_cast<std::ptrdiff_t>(at), end}, now});
    }
    return list;
}

// Floating-point seconds do not convert to whole clock ticks implicitly, hence the cast; a
// fraction of a tick is cut off.
SimMidiBus::Clock::duration seconds(double value) {
    return std::chrono::duration_cast<SimMidiBus::Clock::duration>(std::chrono::duration<double>(value));
}

bool isEndpoint(MidiObjectType type) {
    return type == MidiObjectType::source || type == MidiObjectType::destination;
}

}  // namespace

// The helpers expect mutex_ to be held, but here the bus thread does not exist yet and nobody else
// has the object. With no clients either, no notifications go out, and links and clocks wait for
// createClient.
SimMidiBus::SimMidiBus(const SimStudio& studio, std::function<void(const std::string&)> report,
                       EventLoop* loop)
    : report_(std::move(report)), loop_(loop) {
    for (const auto& device : studio.midiDevices) addDeviceLocked(device);
    for (const auto& port : studio.midiPorts) addPortLocked(port);
}

SimMidiBus::~SimMidiBus() {
    {
        // The flag changes under the lock so that run cannot test it, miss the change and then
        // sleep through the wake-up.
        Lock lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    // A job in progress is waited for, while jobs still queued are dropped. Without a first client
    // there is no thread to join.
    if (thread_.joinable()) thread_.join();
}

// ---- clients and the object model

int SimMidiBus::createClient(const std::shared_ptr<EventLoop::Receiver>& context,
                             MidiSystem::NotifyHandler notify) {
    Lock lock(mutex_);
    int id = nextClient_++;
    clients_[id] = {context, std::move(notify)};
    // The first client starts the thread, which then runs until the bus is destroyed, even if all
    // clients leave. Links and clocks of objects added earlier start here, because addDeviceLocked
    // and addPortLocked skip them while running_ is false.
    if (!running_) {
        running_ = true;
        thread_ = std::thread([this] { run(); });
        for (const auto& [ref, object] : objects_) {
            if (object.linkRate > 0) startLink(ref);
            if (object.daw && object.daw->playing && object.daw->clock) startClock(ref);
        }
    }
    return id;
}

void SimMidiBus::disposeClient(int client) {
    // Waits for read handlers in progress on the bus thread to return. The mutex is recursive, so
    // a handler may dispose its own client without locking itself out.
    std::lock_guard calling(calling_);
    Lock lock(mutex_);
    std::vector<MidiRef> endpoints;
    for (const auto& [ref, object] : objects_)
        if (object.client == client) endpoints.push_back(ref);
    // The references were collected first because removeLocked erases from objects_, which must
    // not happen while looping over it. The client entry goes last, so these removals are still
    // posted to it.
    for (MidiRef ref : endpoints) removeLocked(ref);
    std::erase_if(inputs_, [client](const auto& entry) { return entry.second.client == client; });
    std::erase_if(outputs_, [client](const auto& entry) { return entry.second == client; });
    clients_.erase(client);
}

// The caller holds mutex_. The pointer stays good while other entries come and go, as map nodes do
// not move, but not once this entry is erased.
const SimMidiBus::Object* SimMidiBus::find(MidiRef ref) const {
    auto it = objects_.find(ref);
    return it == objects_.end() ? nullptr : &it->second;
}

// References only count upwards and the map is sorted by them, so the list is in order of
// creation.
std::vector<MidiRef> SimMidiBus::ofType(MidiObjectType type) const {
    std::vector<MidiRef> list;
    for (const auto& [ref, object] : objects_)
        if (object.type == type) list.push_back(ref);
    return list;
}

std::vector<MidiRef> SimMidiBus::devices() const {
    Lock lock(mutex_);
    return ofType(MidiObjectType::device);
}

std::vector<MidiRef> SimMidiBus::entities(MidiRef device) const {
    Lock lock(mutex_);
    std::vector<MidiRef> list;
    for (const auto& [ref, object] : objects_)
        if (object.type == MidiObjectType::entity && object.parent == device) list.push_back(ref);
    return list;
}

std::vector<MidiRef> SimMidiBus::sources() const {
    Lock lock(mutex_);
    return ofType(MidiObjectType::source);
}

std::vector<MidiRef> SimMidiBus::destinations() const {
    Lock lock(mutex_);
    return ofType(MidiObjectType::destination);
}

std::optional<MidiRef> SimMidiBus::entityOf(MidiRef endpoint) const {
    Lock lock(mutex_);
    const Object* object = find(endpoint);
    // Program ports and virtual endpoints have parent 0 and therefore no entity.
    if (!object || !isEndpoint(object->type) || object->parent == 0) return std::nullopt;
    return object->parent;
}

std::optional<MidiRef> SimMidiBus::deviceOf(MidiRef entity) const {
    Lock lock(mutex_);
    const Object* object = find(entity);
    if (!object || object->type != MidiObjectType::entity) return std::nullopt;
    return object->parent;
}

std::optional<MidiObjectType> SimMidiBus::typeOf(MidiRef ref) const {
    Lock lock(mutex_);
    if (const Object* object = find(ref)) return object->type;
    // Ports draw their references from the same counter as objects, so a number found here cannot
    // name an object too.
    if (inputs_.count(ref) || outputs_.count(ref)) return MidiObjectType::other;
    return std::nullopt;
}

// Climbs the parents, so a source leads to its entity and then to the device, and a device gives
// itself. The result is 0 for an unknown reference or an endpoint without a parent.
MidiRef SimMidiBus::deviceOfLocked(MidiRef ref) const {
    const Object* object = find(ref);
    while (object && object->type != MidiObjectType::device) {
        if (object->parent == 0) return 0;
        ref = object->parent;
        object = find(ref);
    }
    return object ? ref : 0;
}

std::optional<std::string> SimMidiBus::stringProperty(MidiRef ref, MidiProperty property) const {
    Lock lock(mutex_);
    const Object* object = find(ref);
    if (!object) return std::nullopt;
    switch (property) {
        case MidiProperty::name:
            return object->name;
        case MidiProperty::displayName:
            return object->displayName;
        case MidiProperty::driverOwner:
            return object->type == MidiObjectType::device ? object->driver : std::nullopt;
        case MidiProperty::offline:
            return std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::int64_t> SimMidiBus::integerProperty(MidiRef ref, MidiProperty property) const {
    Lock lock(mutex_);
    if (property != MidiProperty::offline || !find(ref)) return std::nullopt;
    // Entities and endpoints are offline with their device.
    MidiRef device = deviceOfLocked(ref);
    // Objects that belong to no device report 0, that is, not offline.
    return device ? static_cast<std::int64_t>(find(device)->offline) : 0;
}

// ---- ports and sending

MidiResult SimMidiBus::createInputPort(int client, MidiSystem::ReadHandler read) {
    Lock lock(mutex_);
    if (!clients_.count(client)) return {noClient, 0};
    MidiRef ref = nextRef_++;
    inputs_[ref] = {client, std::move(read), {}};
    return {0, ref};
}

MidiResult SimMidiBus::createOutputPort(int client) {
    Lock lock(mutex_);
    if (!clients_.count(client)) return {noClient, 0};
    MidiRef ref = nextRef_++;
    outputs_[ref] = client;
    return {0, ref};
}

int SimMidiBus::connectSource(int client, MidiRef inputPort, MidiRef source, std::uint64_t connection) {
    Lock lock(mutex_);
    auto port = inputs_.find(inputPort);
    const Object* object = find(source);
    if (port == inputs_.end() || port->second.client != client || !object ||
        object->type != MidiObjectType::source)
        return badArgument;
    // The number is handed to the read handler with every delivery from this source. Connecting
    // the same pair again replaces it.
    port->second.connections[source] = connection;
    return 0;
}

int SimMidiBus::disconnectSource(int client, MidiRef inputPort, MidiRef source) {
    Lock lock(mutex_);
    auto port = inputs_.find(inputPort);
    if (port == inputs_.end() || port->second.client != client || !port->second.connections.erase(source))
        return badArgument;
    return 0;
}

// A result of 0 means the message is queued, not that it arrived: the destination may be removed
// before arrive runs, and the bytes are then lost. The job keeps its own copy of the bytes.
int SimMidiBus::send(int client, MidiRef outputPort, MidiRef destination,
                     const std::vector<std::uint8_t>& bytes) {
    Lock lock(mutex_);
    auto port = outputs_.find(outputPort);
    const Object* object = find(destination);
    if (port == outputs_.end() || port->second != client || !object ||
        object->type != MidiObjectType::destination || bytes.empty())
        return badArgument;
    if (bytes.size() > simMidiMessageLimit) return tooLong;
    schedule(Clock::now(), [this, destination, bytes] { arrive(destination, bytes); });
    return 0;
}

MidiResult SimMidiBus::createVirtualSource(int client, const std::string& name) {
    Lock lock(mutex_);
    if (!clients_.count(client)) return {noClient, 0};
    Object object;
    object.type = MidiObjectType::source;
    // The name doubles as the key, so findSource can find a virtual source for a script step.
    object.name = object.key = name;
    object.client = client;
    return {0, addObject(std::move(object))};
}

MidiResult SimMidiBus::createVirtualDestination(int client, const std::string& name,
                                                MidiSystem::ReadHandler read) {
    Lock lock(mutex_);
    if (!clients_.count(client)) return {noClient, 0};
    Object object;
    object.type = MidiObjectType::destination;
    object.name = object.key = name;
    object.client = client;
    object.read = std::move(read);
    return {0, addObject(std::move(object))};
}

// No output port is involved: the client's own virtual source is the sender, and deliver hands the
// bytes to the input ports connected to it.
int SimMidiBus::received(int client, MidiRef virtualSource, const std::vector<std::uint8_t>& bytes) {
    Lock lock(mutex_);
    const Object* object = find(virtualSource);
    if (!object || object->client != client || object->type != MidiObjectType::source || bytes.empty())
        return badArgument;
    if (bytes.size() > simMidiMessageLimit) return tooLong;
    schedule(Clock::now(), [this, virtualSource, bytes] { deliver(virtualSource, bytes); });
    return 0;
}

int SimMidiBus::disposeEndpoint(int client, MidiRef endpoint) {
    std::lock_guard calling(calling_);
    Lock lock(mutex_);
    const Object* object = find(endpoint);
    // Client 0 marks the studio's own objects, so the last test keeps a call with 0 from matching
    // and removing them.
    if (!object || object->client != client || client == 0) return badArgument;
    removeLocked(endpoint);
    return 0;
}

// ---- objects coming and going

MidiRef SimMidiBus::addObject(Object object) {
    // A parent must already be in the table, as its type is read from there. The notification is
    // filled in before the object is moved away.
    MidiRef ref = nextRef_++;
    MidiNotification added;
    added.child = ref;
    added.childType = object.type;
    if (object.parent) {
        added.parent = object.parent;
        added.parentType = find(object.parent)->type;
    }
    objects_[ref] = std::move(object);
    notifyLocked(added);
    return ref;
}

void SimMidiBus::addDeviceLocked(const SimMidiDevice& device) {
    Object object;
    object.type = MidiObjectType::device;
    object.name = object.key = device.name;
    object.displayName = device.displayName;
    object.driver = device.driver;
    object.offline = device.offline;
    object.role = device.role;
    object.echoDelay = device.echoDelay;
    object.echoTimes = device.echoTimes;
    // Other roles get rate 0 whatever the studio description says, and 0 means that no link
    // message is sent.
    object.linkRate = device.role == SimMidiDevice::Role::cs12 ? device.linkRate : 0;
    MidiRef deviceRef = addObject(std::move(object));
    for (const auto& entity : device.entities) {
        Object entityObject;
        entityObject.type = MidiObjectType::entity;
        entityObject.parent = deviceRef;
        entityObject.name = entity.name;
        MidiRef entityRef = addObject(std::move(entityObject));
        for (const auto& [names, type] : {std::pair{&entity.sources, MidiObjectType::source},
                                          std::pair{&entity.destinations, MidiObjectType::destination}})
            for (const auto& name : *names) {
                Object endpoint;
                endpoint.type = type;
                endpoint.parent = entityRef;
                endpoint.name = endpoint.key = name;
                addObject(std::move(endpoint));
            }
    }
    // Before the first client this is skipped, and createClient starts the link instead.
    if (running_ && find(deviceRef)->linkRate > 0) startLink(deviceRef);
}

void SimMidiBus::addPortLocked(const SimMidiPort& port) {
    Object object;
    object.type = port.source ? MidiObjectType::source : MidiObjectType::destination;
    object.name = port.name;
    object.key = port.key;
    object.daw = port.daw;
    MidiRef ref = addObject(std::move(object));
    if (running_ && port.daw && port.daw->playing && port.daw->clock) startClock(ref);
}

void SimMidiBus::removeLocked(MidiRef ref) {
    const Object* object = find(ref);
    if (!object) return;
    // Children are listed first and removed before their parent, so a device's notifications come
    // as endpoints, entity, device. Erasing them leaves the object pointer intact, since it points
    // to another map entry.
    std::vector<MidiRef> children;
    for (const auto& [child, entry] : objects_)
        if (entry.parent == ref) children.push_back(child);
    for (MidiRef child : children) removeLocked(child);
    MidiNotification removed;
    removed.kind = MidiNotification::Kind::removed;
    removed.child = ref;
    removed.childType = object->type;
    if (object->parent) {
        removed.parent = object->parent;
        // The lookup cannot fail: a parent is erased only after its children.
        removed.parentType = find(object->parent)->type;
    }
    // Input ports forget the source as well, so no connection to a vanished reference remains.
    for (auto& [port, input] : inputs_) input.connections.erase(ref);
    objects_.erase(ref);
    notifyLocked(removed);
}

void SimMidiBus::notifyPropertyLocked(MidiRef object, MidiProperty property) {
    MidiNotification changed;
    changed.kind = MidiNotification::Kind::propertyChanged;
    changed.child = object;
    changed.childType = objects_[object].type;
    changed.property = property;
    notifyLocked(changed);
}

// Handlers are not called here, where mutex_ is held, but posted with their own copies of handler
// and notification, so the later call does not depend on the clients_ entry.
void SimMidiBus::notifyLocked(const MidiNotification& notification) {
    for (const auto& [id, client] : clients_)
        if (client.notify)
            simPost(loop_, client.context, [notify = client.notify, notification] { notify(notification); });
}

MidiRef SimMidiBus::findDevice(const std::string& name) const {
    for (const auto& [ref, object] : objects_)
        if (object.type == MidiObjectType::device && object.key == name) return ref;
    return 0;
}

MidiRef SimMidiBus::findPort(const std::string& key) const {
    // The parent and client tests leave out device endpoints and virtual endpoints, so script
    // steps that look up a port reach only the studio's program ports.
    for (const auto& [ref, object] : objects_)
        if (isEndpoint(object.type) && object.parent == 0 && object.client == 0 && object.key == key)
            return ref;
    return 0;
}

// A source by its name, a device by its name (its first source), or a program port by its key.
MidiRef SimMidiBus::findSource(const std::string& name) const {
    for (const auto& [ref, object] : objects_)
        if (object.type == MidiObjectType::source && object.key == name) return ref;
    // Reached only when no source has this key. A source whose key equals a device's name
    // therefore wins over that device's first source.
    if (MidiRef device = findDevice(name))
        for (const auto& [ref, object] : objects_)
            if (object.type == MidiObjectType::source && deviceOfLocked(ref) == device) return ref;
    return 0;
}

// Adding a device or a port cannot fail: a name that is taken simply names two objects, as on a real bus.
Result<void> SimMidiBus::addDevice(const SimMidiDevice& device) {
    Lock lock(mutex_);
    addDeviceLocked(device);
    return {};
}

Result<void> SimMidiBus::addPort(const SimMidiPort& port) {
    Lock lock(mutex_);
    addPortLocked(port);
    return {};
}

Result<void> SimMidiBus::setOffline(const std::string& name, bool offline) {
    Lock lock(mutex_);
    MidiRef device = findDevice(name);
    if (!device) {
        return Error("no MIDI device \"" + name + "\"");
    }
    objects_[device].offline = offline;
    // Clients are told even if the value was the same before.
    notifyPropertyLocked(device, MidiProperty::offline);
    return {};
}

Result<void> SimMidiBus::remove(const std::string& name) {
    // As in disposeClient, this waits for handlers in progress, so none is still running when the
    // objects go.
    std::lock_guard calling(calling_);
    Lock lock(mutex_);
    MidiRef ref = findDevice(name);
    if (!ref) ref = findPort(name);
    if (!ref) {
        return Error("no MIDI device or port \"" + name + "\"");
    }
    removeLocked(ref);
    return {};
}

Result<void> SimMidiBus::rename(const std::string& port, const std::string& name) {
    Lock lock(mutex_);
    MidiRef ref = findPort(port);
    if (!ref) {
        return Error("no MIDI port \"" + port + "\"");
    }
    // Only the visible name changes. The key stays, so later steps still find the port under the
    // old one.
    objects_[ref].name = name;
    notifyPropertyLocked(ref, MidiProperty::name);
    return {};
}

// ---- what the studio sends by itself

Result<void> SimMidiBus::press(const std::optional<std::string>& name, int cc) {
    Lock lock(mutex_);
    MidiRef device = 0;
    // Without a name, the first CS12 created is taken.
    for (const auto& [ref, object] : objects_)
        if (object.type == MidiObjectType::device && object.role == SimMidiDevice::Role::cs12 &&
            (!name || object.key == *name)) {
            device = ref;
            break;
        }
    if (!device) {
        return Error(name ? "no CS12 device \"" + *name + "\"" : "no CS12 device in the studio");
    }
    // A press on an offline device counts as success but goes nowhere, and the DAW does not hear
    // it either.
    if (find(device)->offline) return {};
    MidiRef source = findSource(find(device)->key);
    if (source && running_) {
        auto down = std::vector<std::uint8_t>{0xB0, static_cast<std::uint8_t>(cc), 0x7F};
        auto up = std::vector<std::uint8_t>{0xB0, static_cast<std::uint8_t>(cc), 0x00};
        schedule(Clock::now(), [this, source, down] { deliver(source, down); });
        // The release follows 80 ms after the press. For cc 0x31 the bytes are B0 31 7F and then
        // B0 31 00.
        schedule(Clock::now() + seconds(0.08), [this, source, up] { deliver(source, up); });
    }
    // This happens even before the thread runs. Then only the DAW's playing state changes, and
    // createClient starts the clock from it.
    answerPress(cc);
    return {};
}

// The DAW hears the CS12 directly and answers Play and Stop on its own output.
void SimMidiBus::answerPress(int cc) {
    for (auto& [ref, object] : objects_) {
        if (!object.daw || !object.daw->answers) continue;
        auto& daw = *object.daw;
        std::optional<std::uint8_t> answer;
        // Play while already playing and Stop while stopped leave the answer empty, so nothing is
        // sent. 0xFA and 0xFC are the MIDI Start and Stop messages.
        if (cc == 0x31 && !daw.playing) {
            daw.playing = true;
            answer = 0xFA;
        } else if (cc == 0x30 && daw.playing) {
            daw.playing = false;
            // The next clockTick sees a run number other than its own and ends, so the clock stops
            // without searching the job queue.
            ++object.clockRun;
            answer = 0xFC;
        }
        if (!answer || !running_) continue;
        MidiRef source = ref;
        auto when = Clock::now() + seconds(daw.answerDelay);
        schedule(when,
                 [this, source, bytes = std::vector<std::uint8_t>{*answer}] { deliver(source, bytes); });
        if (daw.playing && daw.clock) startClock(ref);
    }
}

Result<void> SimMidiBus::setDaw(const simstep::Daw& step) {
    Lock lock(mutex_);
    bool found = false;
    for (auto& [ref, object] : objects_) {
        if (!object.daw) continue;
        found = true;
        auto& daw = *object.daw;
        if (step.answers) daw.answers = *step.answers;
        if (step.clock) daw.clock = *step.clock;
        bool wasPlaying = daw.playing;
        if (step.playing) daw.playing = *step.playing;
        // Any step ends the current chain of ticks, even one that changes only the answers; a DAW
        // that is still playing with its clock on gets a new chain below.
        ++object.clockRun;
        if (!running_) continue;
        MidiRef source = ref;
        // Start or Stop goes out only if the playing state really flipped. The byte is chosen now,
        // not when the job runs.
        if (daw.playing != wasPlaying)
            schedule(Clock::now(), [this, source,
                                    bytes = std::vector<std::uint8_t>{static_cast<std::uint8_t>(
                                        daw.playing ? 0xFA : 0xFC)}] { deliver(source, bytes); });
        if (daw.playing && daw.clock) startClock(ref);
    }
    if (!found) return Error("no DAW port in the studio");
    return {};
}

Result<void> SimMidiBus::sendFrom(const simstep::MidiEmit& step) {
    Lock lock(mutex_);
    MidiRef source = findSource(step.source);
    MidiRef echo = step.echo ? findSource(*step.echo) : 0;
    // Names are checked before running_, so a wrong name is reported even when nothing could be
    // sent yet.
    if (!source || (step.echo && !echo)) {
        return Error("no MIDI source \"" + (source ? *step.echo : step.source) + "\"");
    }
    if (!running_) return {};
    auto start = Clock::now();
    for (int i = 0; i < step.count; ++i) {
        // All times count from one start, so delays do not add up. With count 3 and interval 0.5
        // the sends fall at 0, 0.5 and 1 second, each echo echoDelay later.
        auto when = start + seconds(step.interval * i);
        schedule(when, [this, source, bytes = step.bytes] { deliver(source, bytes); });
        if (echo)
            schedule(when + seconds(step.echoDelay),
                     [this, echo, bytes = step.bytes] { deliver(echo, bytes); });
    }
    return {};
}

// The rate must be above 0, as it is divided by; callers check this. A rate of 4 gives a first
// message after 0.25 seconds.
void SimMidiBus::startLink(MidiRef device) {
    double rate = find(device)->linkRate;
    schedule(Clock::now() + seconds(1 / rate), [this, device] { linkTick(device); });
}

void SimMidiBus::linkTick(MidiRef device) {
    MidiRef source = 0;
    {
        Lock lock(mutex_);
        const Object* object = find(device);
        if (!object || object->linkRate <= 0) return;
        // The next tick is queued before the offline test, so the link resumes by itself when the
        // device comes back. Removing the device ends the chain.
        schedule(Clock::now() + seconds(1 / object->linkRate), [this, device] { linkTick(device); });
        if (object->offline) return;
        source = findSource(object->key);
    }
    // Called after the lock is released, because deliver locks mutex_ itself and that mutex is not
    // recursive.
    if (source) deliver(source, linkMessage);
}

void SimMidiBus::startClock(MidiRef daw) {
    // A new run number makes any older chain of ticks end, so one DAW never has two clocks going
    // at once.
    int run = ++objects_[daw].clockRun;
    schedule(Clock::now() + seconds(objects_[daw].daw->answerDelay),
             [this, daw, run] { clockTick(daw, run); });
}

void SimMidiBus::clockTick(MidiRef daw, int run) {
    int ticks = 0;
    {
        Lock lock(mutex_);
        const Object* object = find(daw);
        if (!object || !object->daw || object->clockRun != run || !object->daw->playing ||
            !object->daw->clock)
            return;
        // MIDI clock has 24 ticks per quarter note. At tempo 120 that is 120 / 60 * 24 = 48 ticks
        // a second, or 6 per batch of 0.125 seconds. At least one tick goes out, however slow the
        // tempo.
        ticks = std::max(1, static_cast<int>(std::lround(object->daw->tempo / 60 * 24 * clockBatch)));
        schedule(Clock::now() + seconds(clockBatch), [this, daw, run] { clockTick(daw, run); });
    }
    deliver(daw, std::vector<std::uint8_t>(static_cast<std::size_t>(ticks), 0xF8));
}

// ---- the bus thread

void SimMidiBus::schedule(Clock::time_point when, std::function<void()> job) {
    // The caller holds mutex_. Jobs with equal times keep the order in which they were added. The
    // wake-up lets run notice a job due earlier than the one it is waiting for.
    jobs_.emplace(when, std::move(job));
    wake_.notify_all();
}

void SimMidiBus::run() {
    Lock lock(mutex_);
    while (!stopping_) {
        if (jobs_.empty()) {
            wake_.wait(lock);
            continue;
        }
        auto first = jobs_.begin();
        // After waiting, the loop starts over instead of running this job, since an earlier one
        // may have been added or the bus may be stopping.
        if (first->first > Clock::now()) {
            wake_.wait_until(lock, first->first);
            continue;
        }
        // The job is taken out of the queue before unlocking, and runs unlocked because it locks
        // mutex_ itself and may queue further jobs.
        auto job = std::move(first->second);
        jobs_.erase(first);
        lock.unlock();
        job();
        lock.lock();
    }
}

void SimMidiBus::deliver(MidiRef source, const std::vector<std::uint8_t>& bytes) {
    // Held until the last handler returns, which is what makes disposeClient wait.
    std::lock_guard calling(calling_);
    std::vector<std::pair<MidiSystem::ReadHandler, std::uint64_t>> targets;
    {
        Lock lock(mutex_);
        const Object* object = find(source);
        if (!object) return;
        // The offline state counts at the time of delivery, so bytes queued before the device went
        // offline are lost.
        if (MidiRef device = deviceOfLocked(source); device && find(device)->offline) return;
        // Handlers are copied out and called after mutex_ is released, so that they can call back
        // into the bus, for example to send a reply.
        for (const auto& [ref, port] : inputs_)
            if (auto it = port.connections.find(source); it != port.connections.end() && port.read)
                targets.emplace_back(port.read, it->second);
    }
    if (targets.empty()) return;
    auto list = packets(bytes);
    for (const auto& [read, connection] : targets) read(list, connection);
}

void SimMidiBus::arrive(MidiRef destination, const std::vector<std::uint8_t>& bytes) {
    std::lock_guard calling(calling_);
    MidiSystem::ReadHandler read;
    {
        Lock lock(mutex_);
        const Object* object = find(destination);
        if (!object) return;
        // A virtual destination has its client's handler. A program port has neither handler nor
        // device, so what it receives ends here.
        if (object->read) {
            read = object->read;
        } else if (MidiRef device = deviceOfLocked(destination)) {
            const Object& owner = *find(device);
            if (owner.role != SimMidiDevice::Role::echo || owner.offline) return;
            // A Thru device sends it out of the sources of the same entity.
            std::vector<MidiRef> outs;
            for (const auto& [ref, entry] : objects_)
                if (entry.type == MidiObjectType::source && entry.parent == object->parent)
                    outs.push_back(ref);
            // With echoTimes 3 and echoDelay 0.25, each source repeats the message after 0.25, 0.5
            // and 0.75 seconds.
            for (int time = 1; time <= owner.echoTimes; ++time)
                for (MidiRef out : outs)
                    schedule(Clock::now() + seconds(owner.echoDelay * time),
                             [this, out, bytes] { deliver(out, bytes); });
        }
    }
    // A virtual destination has no connection number, so its handler gets 0.
    if (read) read(packets(bytes), 0);
}

}  // namespace roomtrace
