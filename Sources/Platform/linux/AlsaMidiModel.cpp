/*
 * Turns the ALSA sequencer's clients and ports into a tree of MIDI objects and works out the
 * notifications that each change causes. The start and exit methods edit three maps: clients by
 * number, ports by client and port number, and an index that leads from a reference back to its
 * address. The queries only read these maps, and a reference of 0 stands for "none" throughout. A
 * port start runs the client start first, so a stored port has a stored client to look up. Nothing
 * here takes a lock, so calls from several threads must be serialised by the caller.
 */
#include "Platform/linux/AlsaMidiModel.hpp"

namespace roomtrace::alsamidi {

namespace {

MidiNotification added(MidiRef parent, MidiObjectType parentType, MidiRef child, MidiObjectType childType) {
    return {MidiNotification::Kind::added, parent, parentType, child, childType, std::nullopt};
}

MidiNotification removed(MidiRef parent, MidiObjectType parentType, MidiRef child, MidiObjectType childType) {
    return {MidiNotification::Kind::removed, parent, parentType, child, childType, std::nullopt};
}

MidiNotification renamed(MidiRef object, MidiObjectType type) {
    return {
        MidiNotification::Kind::propertyChanged, 0, MidiObjectType::other, object, type, MidiProperty::name};
}

// A text shorter than the prefix compares unequal, and an empty prefix matches any text.
bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

// Both bits are needed: READ alone lets a port be read but not subscribed to. A port with READ,
// SUBS_READ and NO_EXPORT is still refused, because its owner keeps it to itself.
bool isSource(unsigned capability) {
    constexpr unsigned needed = SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ;
    return (capability & needed) == needed && !(capability & SND_SEQ_PORT_CAP_NO_EXPORT);
}

bool isDestination(unsigned capability) {
    constexpr unsigned needed = SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE;
    return (capability & needed) == needed && !(capability & SND_SEQ_PORT_CAP_NO_EXPORT);
}

std::optional<Announce> announceOf(const snd_seq_event_t& event) {
    using Kind = Announce::Kind;
    Kind kind;
    switch (event.type) {
        case SND_SEQ_EVENT_CLIENT_START:
            kind = Kind::clientStart;
            break;
        case SND_SEQ_EVENT_CLIENT_EXIT:
            kind = Kind::clientExit;
            break;
        case SND_SEQ_EVENT_CLIENT_CHANGE:
            kind = Kind::clientChange;
            break;
        case SND_SEQ_EVENT_PORT_START:
            kind = Kind::portStart;
            break;
        case SND_SEQ_EVENT_PORT_EXIT:
            kind = Kind::portExit;
            break;
        case SND_SEQ_EVENT_PORT_CHANGE:
            kind = Kind::portChange;
            break;
        default:
            // The announce port also reports subscriptions, which change no client or port, so
            // they end here.
            return std::nullopt;
    }
    // The port field only has meaning in port messages, so it is not read for the others.
    bool portMessage = kind == Kind::portStart || kind == Kind::portExit || kind == Kind::portChange;
    return Announce{kind, event.data.addr.client, portMessage ? event.data.addr.port : 0};
}

// Allocates and indexes in one step, so a reference can be looked up as soon as a notification
// carries it. The caller keeps the reference in its client or port record and must erase the index
// entry when the object goes.
MidiRef ObjectModel::add(MidiObjectType type, int client, int port) {
    MidiRef ref = allocate();
    objects_[ref] = {type, client, port};
    return ref;
}

// Also serves as the update for a client that is already known: it keeps its device reference and
// only its facts are replaced. A program has no device object, so its rename changes the stored
// name without a notification.
std::vector<MidiNotification> ObjectModel::clientStarted(const ClientFacts& facts) {
    std::vector<MidiNotification> out;
    if (facts.client == SND_SEQ_CLIENT_SYSTEM) return out;
    auto known = clients_.find(facts.client);
    if (known != clients_.end()) {
        Client& client = known->second;
        // Compared before the facts are overwritten, or the old name would be gone.
        bool nameChanged = client.facts.name != facts.name;
        client.facts = facts;
        if (nameChanged && client.device) out.push_back(renamed(client.device, MidiObjectType::device));
        return out;
    }
    Client client{facts, 0};
    if (facts.kernel) {
        client.device = add(MidiObjectType::device, facts.client, 0);
        out.push_back(added(0, MidiObjectType::other, client.device, MidiObjectType::device));
    }
    clients_.emplace(facts.client, std::move(client));
    return out;
}

std::vector<MidiNotification> ObjectModel::clientExited(int clientNumber) {
    std::vector<MidiNotification> out;
    auto known = clients_.find(clientNumber);
    if (known == clients_.end()) return out;
    // The map is ordered by client and then by port, so a client's ports lie side by side. For
    // client 20 with ports 0 and 1 the loop visits {20, 0} and {20, 1} and stops at {24, 0}.
    auto first = ports_.lower_bound({clientNumber, 0});
    while (first != ports_.end() && first->first.first == clientNumber) {
        removePortObjects(known->second, first->second, false, out);
        first = ports_.erase(first);
    }
    if (MidiRef device = known->second.device) {
        out.push_back(removed(0, MidiObjectType::other, device, MidiObjectType::device));
        objects_.erase(device);
    }
    // Comes last, because the port loop and the device removal above still read this record.
    clients_.erase(known);
    return out;
}

std::vector<MidiNotification> ObjectModel::portStarted(const ClientFacts& clientFacts,
                                                       const PortFacts& facts) {
    std::vector<MidiNotification> out;
    // Facts of two different clients are refused: the port would be stored under a client that
    // clientStarted did not add, and the lookup with at() below would throw.
    if (facts.client == SND_SEQ_CLIENT_SYSTEM || clientFacts.client != facts.client) return out;
    out = clientStarted(clientFacts);
    const Client& client = clients_.at(facts.client);
    // For a known port try_emplace changes nothing, so port.facts still holds the old facts for
    // the comparison below.
    auto [at, isNew] = ports_.try_emplace({facts.client, facts.port}, Port{facts});
    Port& port = at->second;
    if (!isNew) {
        bool nameChanged = port.facts.name != facts.name;
        port.facts = facts;
        // The new facts must be in place by now, since removal decides by the new capability.
        // Removing before renaming means only the surviving objects are renamed. A kernel port
        // that turns from read-write to read-only under a new name gives: destination removed,
        // entity renamed, source renamed.
        removePortObjects(client, port, true, out);
        if (nameChanged) {
            if (port.entity) out.push_back(renamed(port.entity, MidiObjectType::entity));
            if (port.source) out.push_back(renamed(port.source, MidiObjectType::source));
            if (port.destination) out.push_back(renamed(port.destination, MidiObjectType::destination));
        }
    }
    addPortObjects(client, port, out);
    return out;
}

std::vector<MidiNotification> ObjectModel::portExited(int clientNumber, int portNumber) {
    std::vector<MidiNotification> out;
    auto at = ports_.find({clientNumber, portNumber});
    if (at == ports_.end()) return out;
    removePortObjects(clients_.at(clientNumber), at->second, false, out);
    ports_.erase(at);
    return out;
}

// Removes the objects of a port that its capability no longer asks for (all of them unless `keep`).
void ObjectModel::removePortObjects(const Client& client, Port& port, bool keep,
                                    std::vector<MidiNotification>& out) {
    // With `keep` false both become false, so whatever the port still has is removed.
    bool source = keep && isSource(port.facts.capability);
    bool destination = keep && isDestination(port.facts.capability);
    // Taken while the entity still exists, since the endpoints are reported under it. A program's
    // port has no entity, so its endpoints are reported with parent 0 and type other.
    MidiObjectType parentType = port.entity ? MidiObjectType::entity : MidiObjectType::other;
    if (port.source && !source) {
        out.push_back(removed(port.entity, parentType, port.source, MidiObjectType::source));
        // Clears the port's field and drops the index entry together, so neither can point at an
        // object that is gone. The notification is built first because it needs the reference.
        objects_.erase(std::exchange(port.source, 0));
    }
    if (port.destination && !destination) {
        out.push_back(removed(port.entity, parentType, port.destination, MidiObjectType::destination));
        objects_.erase(std::exchange(port.destination, 0));
    }
    // A port that swaps from source only to destination only has neither at this point, so its
    // entity goes too, and addPortObjects then makes a new one with a new reference.
    if (port.entity && !port.source && !port.destination) {
        out.push_back(removed(client.device, MidiObjectType::device, port.entity, MidiObjectType::entity));
        objects_.erase(std::exchange(port.entity, 0));
    }
}

void ObjectModel::addPortObjects(const Client& client, Port& port, std::vector<MidiNotification>& out) {
    bool source = isSource(port.facts.capability);
    bool destination = isDestination(port.facts.capability);
    // A port that can be neither read nor written gets no entity, which keeps the rule that an
    // entity has at least one endpoint.
    if (!source && !destination) return;
    int c = port.facts.client, p = port.facts.port;
    // Checking what exists already makes this usable for new and changed ports alike: only the
    // missing objects are created and reported.
    if (client.device && !port.entity) {
        port.entity = add(MidiObjectType::entity, c, p);
        out.push_back(added(client.device, MidiObjectType::device, port.entity, MidiObjectType::entity));
    }
    MidiObjectType parentType = port.entity ? MidiObjectType::entity : MidiObjectType::other;
    if (source && !port.source) {
        port.source = add(MidiObjectType::source, c, p);
        out.push_back(added(port.entity, parentType, port.source, MidiObjectType::source));
    }
    if (destination && !port.destination) {
        port.destination = add(MidiObjectType::destination, c, p);
        out.push_back(added(port.entity, parentType, port.destination, MidiObjectType::destination));
    }
}

std::vector<MidiRef> ObjectModel::devices() const {
    std::vector<MidiRef> out;
    for (const auto& [number, client] : clients_)
        if (client.device) out.push_back(client.device);
    return out;
}

std::vector<MidiRef> ObjectModel::entities(MidiRef device) const {
    std::vector<MidiRef> out;
    auto object = objects_.find(device);
    // A reference that is unknown, already removed or no device gives an empty list.
    if (object == objects_.end() || object->second.type != MidiObjectType::device) return out;
    int c = object->second.client;
    for (auto at = ports_.lower_bound({c, 0}); at != ports_.end() && at->first.first == c; ++at)
        if (at->second.entity) out.push_back(at->second.entity);
    return out;
}

std::vector<MidiRef> ObjectModel::sources() const {
    std::vector<MidiRef> out;
    for (const auto& [address, port] : ports_)
        if (port.source) out.push_back(port.source);
    return out;
}

std::vector<MidiRef> ObjectModel::destinations() const {
    std::vector<MidiRef> out;
    for (const auto& [address, port] : ports_)
        if (port.destination) out.push_back(port.destination);
    return out;
}

// The pointer leads into the map and holds until that client is erased.
const ObjectModel::Client* ObjectModel::clientOf(MidiRef ref) const {
    auto object = objects_.find(ref);
    if (object == objects_.end()) return nullptr;
    auto client = clients_.find(object->second.client);
    return client == clients_.end() ? nullptr : &client->second;
}

const ObjectModel::Port* ObjectModel::portOf(MidiRef ref) const {
    auto object = objects_.find(ref);
    // A device is indexed with port 0, which can also be the number of a real port, so it has to
    // be turned away by its type.
    if (object == objects_.end() || object->second.type == MidiObjectType::device) return nullptr;
    auto port = ports_.find({object->second.client, object->second.port});
    return port == ports_.end() ? nullptr : &port->second;
}

std::optional<MidiRef> ObjectModel::entityOf(MidiRef endpoint) const {
    auto type = typeOf(endpoint);
    // An unknown reference gives an empty type, which differs from both, so it leaves here too.
    if (type != MidiObjectType::source && type != MidiObjectType::destination) return std::nullopt;
    const Port* port = portOf(endpoint);
    if (!port || !port->entity) return std::nullopt;
    return port->entity;
}

std::optional<MidiRef> ObjectModel::deviceOf(MidiRef entity) const {
    if (typeOf(entity) != MidiObjectType::entity) return std::nullopt;
    const Client* client = clientOf(entity);
    if (!client || !client->device) return std::nullopt;
    return client->device;
}

std::optional<MidiObjectType> ObjectModel::typeOf(MidiRef ref) const {
    auto object = objects_.find(ref);
    if (object == objects_.end()) return std::nullopt;
    return object->second.type;
}

std::optional<std::string> ObjectModel::stringProperty(MidiRef ref, MidiProperty property) const {
    const Client* client = clientOf(ref);
    if (!client) return std::nullopt;
    const Port* port = portOf(ref);
    const ClientFacts& facts = client->facts;
    switch (property) {
        case MidiProperty::name:
            // Without a port the reference is a device, and the client's name answers for it.
            return port ? port->facts.name : facts.name;
        case MidiProperty::displayName:
            // Kernel port names mostly begin with their card's name already; a program's port names
            // ("Output", "Virtual Out") only make sense together with the program's name.
            if (!port || startsWith(port->facts.name, facts.name))
                return port ? port->facts.name : facts.name;
            return facts.name + " " + port->facts.name;
        case MidiProperty::driverOwner:
            // May itself be absent, when no driver is known for the kernel client.
            if (facts.kernel) return facts.driver;
            // A program's port: the program that owns it.
            if (facts.pid) return facts.name + " (pid " + std::to_string(*facts.pid) + ")";
            return facts.name;
        case MidiProperty::offline:
            return std::nullopt;
    }
    return std::nullopt;
}

// A reference that came straight from allocate() is not indexed here, so it has no properties.
std::optional<std::int64_t> ObjectModel::integerProperty(MidiRef ref, MidiProperty property) const {
    // The sequencer has no offline state: a device that goes away leaves the system.
    if (property == MidiProperty::offline && objects_.count(ref)) return 0;
    return std::nullopt;
}

// The stored type must be the one asked for: a source's reference asked for as a destination gives
// nothing.
std::optional<Address> ObjectModel::addressOf(MidiRef endpoint, MidiObjectType type) const {
    auto object = objects_.find(endpoint);
    if (object == objects_.end() || object->second.type != type) return std::nullopt;
    if (type != MidiObjectType::source && type != MidiObjectType::destination) return std::nullopt;
    return Address{object->second.client, object->second.port};
}

std::optional<MidiRef> ObjectModel::endpointAt(Address address, MidiObjectType type) const {
    auto port = ports_.find({address.client, address.port});
    if (port == ports_.end()) return std::nullopt;
    MidiRef ref = type == MidiObjectType::source        ? port->second.source
                  : type == MidiObjectType::destination ? port->second.destination
                                                        : 0;
    // 0 covers a port that lacks this direction as well as a type that is no endpoint.
    if (!ref) return std::nullopt;
    return ref;
}

}  // namespace roomtrace::alsamidi
