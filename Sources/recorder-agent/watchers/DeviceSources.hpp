#pragma once

#include <set>
#include <string>

#include "Platform/MidiSystem.hpp"

namespace roomtrace::agent {

// Connects `port` to every MIDI source that belongs to a device (a program's port has none) and that
// `wanted(source, entity, deviceName)` takes, unless it is connected already; then forgets the connected
// sources that are gone. Each source's own value in the port's input is the source itself.
template <typename Port, typename Wanted>
void connectDeviceSources(MidiSystem& midi, Port port, std::set<MidiRef>& connected, Wanted wanted) {
    auto sources = midi.sources();
    for (MidiRef source : sources) {
        if (connected.contains(source)) continue;
        auto entity = midi.entityOf(source);
        if (!entity || *entity == 0) continue;
        auto device = midi.deviceOf(*entity);
        if (!device || *device == 0) continue;
        std::string deviceName = midi.stringProperty(*device, MidiProperty::name).value_or("");
        if (!wanted(source, *entity, deviceName)) continue;
        if (midi.connectSource(port, source, source) == 0) connected.insert(source);
    }
    std::set<MidiRef> present(sources.begin(), sources.end());
    std::erase_if(connected, [&](MidiRef ref) { return !present.contains(ref); });
}

}  // namespace roomtrace::agent
