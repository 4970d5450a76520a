#pragma once

#include <alsa/asoundlib.h>

#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Platform/MidiSystem.hpp"

namespace roomtrace::alsamidi {

// What the sequencer says about one client.
struct ClientFacts {
    int client = 0;
    std::string name;
    bool kernel = false;  // a driver's client (hardware, or the kernel's thru port)
    std::optional<int> pid;
    std::optional<std::string> driver;  // the sound card driver behind a kernel client

    bool operator==(const ClientFacts&) const = default;
};

// What the sequencer says about one port.
struct PortFacts {
    int client = 0;
    int port = 0;
    std::string name;
    unsigned capability = 0;  // SND_SEQ_PORT_CAP_* bits

    bool operator==(const PortFacts&) const = default;
};

// Other programs can read from the port (subscribe to it): it is a source.
bool isSource(unsigned capability);
// Other programs can write to the port: it is a destination.
bool isDestination(unsigned capability);

// One message of the sequencer's System:Announce port.
struct Announce {
    enum class Kind { clientStart, clientExit, clientChange, portStart, portExit, portChange };
    Kind kind = Kind::clientStart;
    int client = 0;
    int port = 0;  // 0 for the client messages

    bool operator==(const Announce&) const = default;
};
std::optional<Announce> announceOf(const snd_seq_event_t& event);

struct Address {
    int client = 0;
    int port = 0;

    bool operator==(const Address&) const = default;
};

// The sequencer's clients and ports as MIDI objects. A kernel client is a device, each of its ports
// that can be read or written an entity, whose readable side is a source and writable side a
// destination. The ports of programs (user clients) are sources and destinations without an entity.
// The System client and ports that are not exported are left out. Every change returns the
// notifications it causes, parents before children when something appears and children first when
// it goes.
class ObjectModel {
  public:
    std::vector<MidiNotification> clientStarted(const ClientFacts& client);
    std::vector<MidiNotification> clientExited(int client);
    // A port that is already known is compared with what it was: a changed name gives a property
    // notification, a gained or lost direction an added or removed endpoint.
    std::vector<MidiNotification> portStarted(const ClientFacts& client, const PortFacts& port);
    std::vector<MidiNotification> portExited(int client, int port);

    // A fresh reference, also for the caller's own objects that are not in the model.
    MidiRef allocate() { return next_++; }

    std::vector<MidiRef> devices() const;
    std::vector<MidiRef> entities(MidiRef device) const;
    std::vector<MidiRef> sources() const;
    std::vector<MidiRef> destinations() const;
    std::optional<MidiRef> entityOf(MidiRef endpoint) const;
    std::optional<MidiRef> deviceOf(MidiRef entity) const;
    std::optional<MidiObjectType> typeOf(MidiRef object) const;
    std::optional<std::string> stringProperty(MidiRef object, MidiProperty property) const;
    std::optional<std::int64_t> integerProperty(MidiRef object, MidiProperty property) const;

    // The sequencer address behind a source or destination.
    std::optional<Address> addressOf(MidiRef endpoint, MidiObjectType type) const;
    // The source or destination reference of a port; absent when the port has none.
    std::optional<MidiRef> endpointAt(Address address, MidiObjectType type) const;

  private:
    struct Client {
        ClientFacts facts;
        MidiRef device = 0;
    };
    struct Port {
        PortFacts facts;
        MidiRef entity = 0, source = 0, destination = 0;
    };
    struct Object {
        MidiObjectType type;
        int client;
        int port;
    };

    void addPortObjects(const Client& client, Port& port, std::vector<MidiNotification>& out);
    void removePortObjects(const Client& client, Port& port, bool keepEntity,
                           std::vector<MidiNotification>& out);
    MidiRef add(MidiObjectType type, int client, int port);
    const Client* clientOf(MidiRef object) const;
    const Port* portOf(MidiRef object) const;

    std::map<int, Client> clients_;
    std::map<std::pair<int, int>, Port> ports_;
    std::unordered_map<MidiRef, Object> objects_;
    MidiRef next_ = 1;
};

}  // namespace roomtrace::alsamidi
