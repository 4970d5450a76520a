/*
 * Keeps a MIDI graph in memory and answers the system's queries from it. The builders `device`,
 * `entity`, `source` and `destination` draw references from one counter and file each object in
 * `objects`, which the lookups read. A parent is passed by reference, so a device is made before
 * its entities and an entity before its endpoints. Input runs from `deliver` to the handler that
 * `createInputPort` stored under the port's name, so the port must exist first. Output and
 * connections are only recorded, for the test to inspect.
 */
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/MidiSystem.hpp"

namespace roomtrace::test {

// A MIDI system of devices, entities and endpoints made by the test.
class FakeMidi : public MidiSystem {
  public:
    // Links point upwards only, so children are found by scanning for their parent. A parent of 0
    // means there is none.
    struct Object {
        MidiObjectType type;
        std::map<MidiProperty, std::string> strings;
        // Left empty by the builders, which reads as a property the object lacks; a test sets it
        // through `objects`.
        std::optional<std::int64_t> offline;
        MidiRef parent = 0;  // entity of an endpoint, device of an entity
    };
    std::map<MidiRef, Object> objects;
    std::vector<MidiRef> sourceList, destinationList, deviceList;
    // Keyed by name: a second port of the same name replaces the first one's handler, while
    // `portNames` keeps both references.
    std::map<std::string, ReadHandler> ports;
    std::map<MidiRef, std::string> portNames;
    // Port and source in call order. `disconnectSource` leaves its entry here.
    std::vector<std::pair<MidiRef, MidiRef>> connections;
    std::vector<std::pair<MidiRef, std::vector<std::uint8_t>>> sent;
    // Any value but 0 makes `createInputPort` fail with that status; the other create calls still
    // succeed.
    int portStatus = 0;
    // Shared by objects, ports and virtual endpoints, so no two get the same reference, and 0
    // stays free for "no parent". A first device gets 100, its entity 101, that entity's source
    // 102.
    MidiRef nextRef = 100;

    MidiRef device(const std::string& name, const std::string& driver = "com.example.driver") {
        MidiRef ref = nextRef++;
        objects[ref] = {
            MidiObjectType::device, {{MidiProperty::name, name}, {MidiProperty::driverOwner, driver}}, {}, 0};
        deviceList.push_back(ref);
        return ref;
    }
    MidiRef entity(MidiRef device, const std::string& name) {
        MidiRef ref = nextRef++;
        objects[ref] = {MidiObjectType::entity, {{MidiProperty::name, name}}, {}, device};
        return ref;
    }
    MidiRef source(MidiRef entity, const std::string& name) {
        MidiRef ref = nextRef++;
        objects[ref] = {MidiObjectType::source, {{MidiProperty::name, name}}, {}, entity};
        sourceList.push_back(ref);
        return ref;
    }
    MidiRef destination(MidiRef entity, const std::string& name) {
        MidiRef ref = nextRef++;
        objects[ref] = {MidiObjectType::destination, {{MidiProperty::name, name}}, {}, entity};
        destinationList.push_back(ref);
        return ref;
    }

    int createClient(const std::string&, NotifyHandler) override { return 0; }
    std::vector<MidiRef> devices() const override { return deviceList; }
    // Comes out in ascending reference order, as the map is sorted, which for built objects is the
    // order of creation.
    std::vector<MidiRef> entities(MidiRef device) const override {
        std::vector<MidiRef> result;
        for (const auto& [ref, o] : objects)
            if (o.type == MidiObjectType::entity && o.parent == device) result.push_back(ref);
        return result;
    }
    std::vector<MidiRef> sources() const override { return sourceList; }
    std::vector<MidiRef> destinations() const override { return destinationList; }
    // Goes one step up. An unknown reference and an object without a parent both give nothing.
    std::optional<MidiRef> entityOf(MidiRef endpoint) const override {
        auto it = objects.find(endpoint);
        if (it == objects.end() || it->second.parent == 0) return std::nullopt;
        return it->second.parent;
    }
    // The same step serves both levels: with device 100, entity 101 and source 102,
    // `entityOf(102)` gives 101 and `deviceOf(101)` gives 100.
    std::optional<MidiRef> deviceOf(MidiRef entity) const override { return entityOf(entity); }
    std::optional<MidiObjectType> typeOf(MidiRef object) const override {
        auto it = objects.find(object);
        return it == objects.end() ? std::nullopt : std::optional(it->second.type);
    }
    std::optional<std::string> stringProperty(MidiRef object, MidiProperty property) const override {
        auto it = objects.find(object);
        if (it == objects.end()) return std::nullopt;
        auto s = it->second.strings.find(property);
        return s == it->second.strings.end() ? std::nullopt : std::optional(s->second);
    }
    // Answers with `offline` whichever property is asked for.
    std::optional<std::int64_t> integerProperty(MidiRef object, MidiProperty) const override {
        auto it = objects.find(object);
        return it == objects.end() ? std::nullopt : it->second.offline;
    }
    MidiResult createInputPort(const std::string& name, ReadHandler read) override {
        if (portStatus != 0) return {portStatus, 0};
        ports[name] = std::move(read);
        MidiRef ref = nextRef++;
        portNames[ref] = name;
        return {0, ref};
    }
    MidiResult createOutputPort(const std::string&) override { return {0, nextRef++}; }
    int connectSource(MidiRef port, MidiRef source, std::uint64_t) override {
        connections.emplace_back(port, source);
        return 0;
    }
    int disconnectSource(MidiRef, MidiRef) override { return 0; }
    int send(MidiRef, MidiRef destination, const std::vector<std::uint8_t>& bytes) override {
        sent.emplace_back(destination, bytes);
        return 0;
    }
    MidiResult createVirtualSource(const std::string&) override { return {0, nextRef++}; }
    MidiResult createVirtualDestination(const std::string&, ReadHandler) override { return {0, nextRef++}; }
    int received(MidiRef, const std::vector<std::uint8_t>&) override { return 0; }
    int disposeEndpoint(MidiRef) override { return 0; }

    // Delivers bytes to a port as one packet list, from a source connected with its own reference.
    void deliver(const std::string& port, MidiRef source, std::vector<std::vector<std::uint8_t>> packets,
                 double at = 0) {
        std::vector<MidiPacket> list;
        for (auto& bytes : packets) list.push_back({std::move(bytes), at});
        // Runs the handler on the caller's thread before returning, without consulting
        // `connections`. A port name never created throws std::out_of_range.
        ports.at(port)(list, source);
    }
};

}  // namespace roomtrace::test
