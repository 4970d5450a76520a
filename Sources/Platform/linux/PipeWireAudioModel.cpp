/*
 * Turns PipeWire graph facts and profiler data into device snapshots, change lists and overload
 * reports. On one path, snapshotOf builds a device list with its defaults, and changesBetween
 * compares two such snapshots. On the other, cyclesOf decodes a profiler pod into cycles, and
 * overloadsOf turns those into counted reports. The only state carried between calls is the
 * caller's node map, where overloadsOf stores the last xrun count of a driver, so cycles have to
 * be passed in the order they happened.
 */
#include "Platform/linux/PipeWireAudioModel.hpp"

#include <spa/param/profiler.h>
#include <spa/pod/iter.h>
#include <spa/pod/parser.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <nlohmann/json.hpp>

#include "Platform/OutsideNames.hpp"

namespace roomtrace::pwaudio {

// The whole class must match, so a longer one such as "Audio/Source/Virtual" is not a device here.
bool isAudioDevice(std::string_view mediaClass) {
    return mediaClass == "Audio/Sink" || mediaClass == "Audio/Source" || mediaClass == "Audio/Duplex";
}

Snapshot snapshotOf(const GraphFacts& facts) {
    Snapshot snapshot;
    // A forced rate wins over the clock rate; if neither is set, the graph rate stays absent.
    std::optional<double> graphRate = facts.forceRate ? facts.forceRate : facts.clockRate;
    for (const auto& node : facts.nodes) {
        AudioDeviceInfo info;
        info.id = node.id;
        info.name = node.description;
        info.uid = node.name;
        // A node's own rate counts only while it runs. An idle node that last ran at 44100 in a
        // graph at 48000 is listed with 48000.
        info.nominalRate = node.running && node.rate ? node.rate : graphRate;
        info.isAggregate = false;
        info.alive = !node.failed;
        OutsideNames::clean(info);
        snapshot.devices.push_back(std::move(info));
    }
    // Searches the facts rather than the finished entries, so the default's name is compared with
    // node names that have not been through OutsideNames::clean. A default that names no listed
    // node gives no id, and the first node wins if two share a name.
    auto byName = [&](const std::optional<std::string>& name) -> std::optional<AudioDeviceId> {
        if (!name) return std::nullopt;
        for (const auto& node : facts.nodes)
            if (node.name == *name) return node.id;
        return std::nullopt;
    };
    snapshot.defaultOutput = byName(facts.defaultSink);
    snapshot.defaultInput = byName(facts.defaultSource);
    return snapshot;
}

// Changes that concern the whole system carry id 0; rate and alive changes carry the id of their
// device.
std::vector<AudioChange> changesBetween(const Snapshot& before, const Snapshot& after) {
    std::vector<AudioChange> changes;
    auto ids = [](const Snapshot& s) {
        std::vector<AudioDeviceId> out;
        for (const auto& d : s.devices) out.push_back(d.id);
        // Sorted so that the same devices in another order do not count as a changed list.
        std::sort(out.begin(), out.end());
        return out;
    };
    if (ids(before) != ids(after)) changes.push_back({0, AudioProperty::deviceList, 1});
    if (before.defaultOutput != after.defaultOutput) changes.push_back({0, AudioProperty::defaultOutput, 1});
    if (before.defaultInput != after.defaultInput) changes.push_back({0, AudioProperty::defaultInput, 1});
    for (const auto& now : after.devices) {
        auto was = std::find_if(before.devices.begin(), before.devices.end(),
                                [&](const AudioDeviceInfo& d) { return d.id == now.id; });
        // A device that has just appeared has no earlier values to compare; the deviceList change
        // already covers it.
        if (was == before.devices.end()) continue;
        if (was->nominalRate != now.nominalRate) changes.push_back({now.id, AudioProperty::nominalRate, 1});
        if (was->alive != now.alive) changes.push_back({now.id, AudioProperty::alive, 1});
    }
    return changes;
}

// Expects a JSON object such as {"name":"some_node"} and returns some_node.
std::optional<std::string> defaultNodeName(const char* value) {
    if (!value) return std::nullopt;
    // With exceptions turned off, malformed text yields a discarded value, which the is_object
    // test below rejects.
    auto json = nlohmann::json::parse(value, nullptr, false);
    if (!json.is_object()) return std::nullopt;
    auto name = json.find("name");
    if (name == json.end() || !name->is_string()) return std::nullopt;
    return name->get<std::string>();
}

std::optional<double> settingRate(const char* value) {
    if (!value) return std::nullopt;
    std::uint32_t rate = 0;
    const char* end = value + std::strlen(value);
    auto [at, error] = std::from_chars(value, end, rate);
    // The whole text must be a positive number that fits 32 bits: "48000" gives 48000, while
    // "48000 Hz", "-1", "0" and an empty text give nothing.
    if (error != std::errc() || at != end || rate == 0) return std::nullopt;
    return rate;
}

namespace {

// The id, name and activation status of a driver or follower block.
bool readBlock(const spa_pod* pod, std::int32_t& id, std::string& name, std::int32_t& status) {
    const char* text = nullptr;
    std::int64_t prevSignal, signal, awake, finish;
    // Struct fields are parsed by position, so the four times are read only to reach the status
    // behind them.
    if (spa_pod_parse_struct(pod, SPA_POD_Int(&id), SPA_POD_String(&text), SPA_POD_Long(&prevSignal),
                             SPA_POD_Long(&signal), SPA_POD_Long(&awake), SPA_POD_Long(&finish),
                             SPA_POD_Int(&status)) < 0)
        return false;
    // The parsed text points into the pod; the copy lets the name outlive it.
    name = text ? text : "";
    return true;
}

// Activation states: signalled, running, finished.
constexpr std::int32_t triggered = 1;
constexpr std::int32_t awake = 2;
constexpr std::int32_t finished = 3;

constexpr const char* xrunCause = "xrun";
constexpr const char* lateCause = "late";

}  // namespace

// Returns one Cycle per profiler object that has a readable driver block. A null pod or one that
// is not a struct gives an empty list, and a property that fails to parse is skipped without
// dropping the rest of its object.
std::vector<Cycle> cyclesOf(const spa_pod* profile) {
    std::vector<Cycle> cycles;
    if (!profile || !spa_pod_is_struct(profile)) return cycles;
    const void* body = SPA_POD_CONTENTS(spa_pod_struct, profile);
    std::uint32_t size = SPA_POD_BODY_SIZE(profile);
    for (auto* object = static_cast<const spa_pod*>(body); spa_pod_is_inside(body, size, object);
         object = static_cast<const spa_pod*>(spa_pod_next(object))) {
        if (!spa_pod_is_object_type(object, SPA_TYPE_OBJECT_Profiler)) continue;
        Cycle cycle;
        bool hasDriver = false;
        const auto* objectBody = &reinterpret_cast<const spa_pod_object*>(object)->body;
        std::uint32_t objectSize = SPA_POD_BODY_SIZE(object);
        for (const spa_pod_prop* prop = spa_pod_prop_first(objectBody);
             spa_pod_prop_is_inside(objectBody, objectSize, prop); prop = spa_pod_prop_next(prop)) {
            switch (prop->key) {
                case SPA_PROFILER_info: {
                    std::int64_t count;
                    float load[3];
                    std::int32_t xruns;
                    if (spa_pod_parse_struct(&prop->value, SPA_POD_Long(&count), SPA_POD_Float(&load[0]),
                                             SPA_POD_Float(&load[1]), SPA_POD_Float(&load[2]),
                                             SPA_POD_Int(&xruns)) >= 0 &&
                        xruns >= 0)
                        cycle.xruns = static_cast<std::uint32_t>(xruns);
                    break;
                }
                case SPA_PROFILER_clock: {
                    std::int32_t flags, id;
                    const char* name = nullptr;
                    std::int64_t nsec;
                    spa_fraction rate{0, 0};
                    if (spa_pod_parse_struct(&prop->value, SPA_POD_Int(&flags), SPA_POD_Int(&id),
                                             SPA_POD_String(&name), SPA_POD_Long(&nsec),
                                             SPA_POD_Fraction(&rate)) >= 0 &&
                        rate.num > 0 && rate.denom > 0)
                        cycle.rate = static_cast<double>(rate.denom) / rate.num;
                    break;
                }
                case SPA_PROFILER_driverBlock:
                case SPA_PROFILER_followerBlock: {
                    std::int32_t id = -1, status = finished;
                    std::string name;
                    if (!readBlock(&prop->value, id, name, status) || id < 0) break;
                    // Any state but finished makes the cycle late, yet only triggered or awake
                    // followers are listed as late below. A cycle can therefore be late with no
                    // follower to name.
                    if (status != finished) cycle.late = true;
                    if (prop->key == SPA_PROFILER_driverBlock) {
                        cycle.driver = static_cast<std::uint32_t>(id);
                        cycle.driverName = std::move(name);
                        hasDriver = true;
                    } else {
                        cycle.followers.push_back(static_cast<std::uint32_t>(id));
                        if (status == triggered || status == awake)
                            cycle.lateFollowers.push_back({static_cast<std::uint32_t>(id), std::move(name)});
                    }
                    break;
                }
                default:
                    break;
            }
        }
        // Without a driver there is no node to charge an overload to, so the object is dropped.
        if (hasDriver) cycles.push_back(std::move(cycle));
    }
    return cycles;
}

namespace {

std::optional<std::string> nonEmpty(std::string text) {
    if (text.empty()) return std::nullopt;
    return text;
}

// Merges reports that agree in cause, device and program, so that repeats raise a count instead of
// adding entries.
void add(std::vector<OverloadReport>& reports, OverloadReport report) {
    for (auto& existing : reports)
        if (existing.cause == report.cause && existing.device == report.device &&
            existing.program == report.program) {
            existing.count += report.count;
            return;
        }
    reports.push_back(std::move(report));
}

}  // namespace

// Updates `nodes` as it goes: unknown drivers are inserted and the latest xrun counts stored, so
// the same map must be passed to the next call for differences to come out right.
std::vector<OverloadReport> overloadsOf(const std::vector<Cycle>& cycles,
                                        std::map<std::uint32_t, GraphNode>& nodes) {
    std::vector<OverloadReport> reports;
    for (const auto& cycle : cycles) {
        // A driver the registry has not announced (yet) is known by the profiler's name for it.
        auto [at, added] = nodes.try_emplace(
            cycle.driver, GraphNode{cycle.driverName, std::nullopt, std::nullopt, false, std::nullopt});
        GraphNode& driver = at->second;
        std::optional<std::string> device = nonEmpty(driver.description.value_or(driver.name));
        if (cycle.xruns) {
            // The profiler's count is a running total, so only its growth is reported: 5 followed
            // by 8 gives 3. At first sight a node that counts from zero reports its full total;
            // any other takes the current total as its baseline and reports nothing.
            std::uint32_t before = driver.xruns.value_or(driver.countsFromZero ? 0 : *cycle.xruns);
            // A count that went down belongs to a node that was made again under the same id.
            if (*cycle.xruns > before)
                add(reports, {xrunCause, device, std::nullopt,
                              static_cast<int>(std::min<std::uint32_t>(*cycle.xruns - before, INT32_MAX))});
            // Stored even when the count fell, so after 8 then 2 the next total of 3 reports 1.
            driver.xruns = cycle.xruns;
        }
        if (!cycle.late) continue;
        // No follower can be named, for example when only the driver was unfinished, so the report
        // carries the device alone.
        if (cycle.lateFollowers.empty()) add(reports, {lateCause, device, std::nullopt, 1});
        for (const auto& follower : cycle.lateFollowers) {
            auto known = nodes.find(follower.id);
            std::string program = follower.name;
            // The registry's application name is preferred, then its node name; the profiler's
            // name serves only for a follower missing from the map.
            if (known != nodes.end()) program = known->second.application.value_or(known->second.name);
            add(reports, {lateCause, device, nonEmpty(std::move(program)), 1});
        }
    }
    return reports;
}

}  // namespace roomtrace::pwaudio
