#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace roomtrace {

// A reference to one MIDI object (device, entity, source, destination, port); 0 is no object.
// References stay valid while the object exists and are never reused within one process.
using MidiRef = std::uint32_t;

// Object types, numbered as the studio computer's MIDI system numbers them.
enum class MidiObjectType : int {
    other = -1,
    device = 0,
    entity = 1,
    source = 2,
    destination = 3,
    externalDevice = 16,
    externalEntity = 17,
    externalSource = 18,
    externalDestination = 19,
};

// The properties the logic reads.
enum class MidiProperty {
    name,         // text
    displayName,  // text
    driverOwner,  // text: the driver that owns a device
    offline,      // integer: non-zero while the object is offline
};

// One object notification. For added and removed, `parent`/`parentType` is the object the child was
// added to or removed from (0 and `other` when there is none). For propertyChanged, `child` and
// `childType` are the object whose property changed and `property` says which.
struct MidiNotification {
    enum class Kind : int { added = 2, removed = 3, propertyChanged = 4 };
    Kind kind = Kind::added;
    MidiRef parent = 0;
    MidiObjectType parentType = MidiObjectType::other;
    MidiRef child = 0;
    MidiObjectType childType = MidiObjectType::other;
    std::optional<MidiProperty> property;

    bool operator==(const MidiNotification&) const = default;
};

// Bytes received together. `time` is when they arrived (seconds since 1970). A packet holds whole
// messages, except that a long System Exclusive message may be split over several packets.
struct MidiPacket {
    std::vector<std::uint8_t> bytes;
    double time = 0;

    bool operator==(const MidiPacket&) const = default;
};

// A status (0 is success, anything else a failure the caller may print) and, on success, the new
// object's reference.
struct MidiResult {
    int status = 0;
    MidiRef ref = 0;

    bool ok() const { return status == 0; }
};

// The status of a port that was never made because the client could not be: the client's own failure,
// or -1 when there is no client at all (MIDI switched off).
inline int portStatusWithoutClient(int clientStatus) { return clientStatus != 0 ? clientStatus : -1; }

// The computer's MIDI system, as one client of it. Every call is safe from the main thread; read
// handlers run on a MIDI thread of their own and must only hand plain values on. Nothing throws:
// an object that is gone reads as absent, a failed call returns a non-zero status.
class MidiSystem {
  public:
    // Received bytes, with the connection value given when the source was connected (for a virtual
    // destination: 0). Called on the MIDI system's thread.
    using ReadHandler = std::function<void(const std::vector<MidiPacket>& packets, std::uint64_t connection)>;
    // Called on the thread that created the client (it must run a Qt event loop).
    using NotifyHandler = std::function<void(const MidiNotification&)>;

    virtual ~MidiSystem() = default;

    // Creates this process's client; everything below needs it. The notification handler may be empty.
    virtual int createClient(const std::string& name, NotifyHandler notify) = 0;

    // The object model, in the system's order.
    virtual std::vector<MidiRef> devices() const = 0;
    virtual std::vector<MidiRef> entities(MidiRef device) const = 0;
    virtual std::vector<MidiRef> sources() const = 0;
    virtual std::vector<MidiRef> destinations() const = 0;
    // The entity of a source or destination; absent for a program's own port.
    virtual std::optional<MidiRef> entityOf(MidiRef endpoint) const = 0;
    virtual std::optional<MidiRef> deviceOf(MidiRef entity) const = 0;
    virtual std::optional<MidiObjectType> typeOf(MidiRef object) const = 0;
    virtual std::optional<std::string> stringProperty(MidiRef object, MidiProperty property) const = 0;
    virtual std::optional<std::int64_t> integerProperty(MidiRef object, MidiProperty property) const = 0;

    // Ports of this client.
    virtual MidiResult createInputPort(const std::string& name, ReadHandler read) = 0;
    virtual MidiResult createOutputPort(const std::string& name) = 0;
    virtual int connectSource(MidiRef inputPort, MidiRef source, std::uint64_t connection) = 0;
    virtual int disconnectSource(MidiRef inputPort, MidiRef source) = 0;
    // Sends whole messages (a System Exclusive message of any length the system allows) to a destination.
    virtual int send(MidiRef outputPort, MidiRef destination, const std::vector<std::uint8_t>& bytes) = 0;

    // Endpoints of this client that other programs see as a source or a destination.
    virtual MidiResult createVirtualSource(const std::string& name) = 0;
    virtual MidiResult createVirtualDestination(const std::string& name, ReadHandler read) = 0;
    // Sends bytes out of a virtual source, as if a device had sent them.
    virtual int received(MidiRef virtualSource, const std::vector<std::uint8_t>& bytes) = 0;
    virtual int disposeEndpoint(MidiRef endpoint) = 0;
};

}  // namespace roomtrace
