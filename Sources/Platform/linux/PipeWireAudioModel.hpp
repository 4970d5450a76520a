#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/AudioSystem.hpp"
#include "Platform/OverloadSource.hpp"

struct spa_pod;

namespace roomtrace::pwaudio {

// What PipeWire says about one node that is an audio device.
struct NodeFacts {
    AudioDeviceId id = 0;                    // the node's serial number, never reused while the server runs
    std::string name;                        // node.name
    std::optional<std::string> description;  // node.description
    bool running = false;                    // the node is in the running state
    bool failed = false;                     // the node is in the error state
    std::optional<double> rate;              // the rate of the driver that clocked it last, from the profiler

    bool operator==(const NodeFacts&) const = default;
};

// What the device list is computed from.
struct GraphFacts {
    std::vector<NodeFacts> nodes;                           // in the order the server announced them
    std::optional<std::string> defaultSink, defaultSource;  // node names, from the "default" metadata
    std::optional<double> clockRate, forceRate;             // from the "settings" metadata

    bool operator==(const GraphFacts&) const = default;
};

// What the interface shows.
struct Snapshot {
    std::vector<AudioDeviceInfo> devices;
    std::optional<AudioDeviceId> defaultOutput, defaultInput;

    bool operator==(const Snapshot&) const = default;
};

// Sinks, sources and duplex nodes of audio are the devices; streams and video are not.
bool isAudioDevice(std::string_view mediaClass);

// A device's name is its description and its uid the node name. Its rate is the rate its driver ran
// at while it runs; otherwise the rate the graph would run at: the forced rate when one is set, else
// the clock rate. PipeWire has no clock sources and no aggregate devices.
Snapshot snapshotOf(const GraphFacts& facts);

// The changes that lead from one snapshot to the next: the device list when devices came or went, the
// defaults when they moved, and per remaining device its rate and whether it is alive.
std::vector<AudioChange> changesBetween(const Snapshot& before, const Snapshot& after);

// The node name in a default-metadata value ({"name":"alsa_output.usb-..."}).
std::optional<std::string> defaultNodeName(const char* value);
// A rate in the settings metadata ("48000"); absent for 0 (not forced) and for anything unreadable.
std::optional<double> settingRate(const char* value);

// A node of a cycle, as the profiler names it (its node.name).
struct CycleNode {
    std::uint32_t id = 0;
    std::string name;

    bool operator==(const CycleNode&) const = default;
};

// One graph cycle as the profiler reports it.
struct Cycle {
    std::uint32_t driver = 0;  // global id of the driving node
    std::optional<double> rate;
    std::optional<std::uint32_t> xruns;  // the driver's xrun count so far
    bool late = false;                   // a node of the cycle had not finished when it ended
    std::vector<std::uint32_t> followers;
    std::string driverName;
    // The followers that had started the cycle but not finished it: the ones that were late. Nodes that
    // had not even started were waiting for them.
    std::vector<CycleNode> lateFollowers;

    bool operator==(const Cycle&) const = default;
};
std::vector<Cycle> cyclesOf(const spa_pod* profile);

// What the overload reports need to know of any node of the graph, from its registry entry.
struct GraphNode {
    std::string name;                        // node.name
    std::optional<std::string> description;  // node.description
    std::optional<std::string> application;  // application.name
    // It appeared while watched, so every xrun it counts happened under our eyes.
    bool countsFromZero = false;
    std::optional<std::uint32_t> xruns;  // its xrun count when it last drove a cycle

    bool operator==(const GraphNode&) const = default;
};

// The overloads the cycles of one profiler message show: per driver the growth of its xrun count since
// it last drove a cycle (cause "xrun", the device is the driver), and per late cycle each follower that
// had not finished (cause "late", the device is the driver, the program the follower; a late cycle
// without such a follower has no program). The device is named by its description, else its node name;
// the program by its application name, else its node name. A driver first seen counts from its current
// xrun count unless it counts from zero. Equal reports are summed; `nodes` keeps the xrun counts.
std::vector<OverloadReport> overloadsOf(const std::vector<Cycle>& cycles,
                                        std::map<std::uint32_t, GraphNode>& nodes);

}  // namespace roomtrace::pwaudio
