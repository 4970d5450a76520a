/*
 * Passes the names and identifiers of USB entries and audio devices through `Text::cleanName`,
 * changing a single struct in place and returning lists and plain strings as cleaned copies.
 */
#include "Platform/OutsideNames.hpp"

#include "Text.hpp"

namespace roomtrace::OutsideNames {

void clean(UsbDeviceEntry& entry) {
    for (auto* text : {&entry.registryName, &entry.productName, &entry.vendorName, &entry.serial})
        Text::cleanName(*text);
}

std::vector<UsbDeviceEntry> cleaned(std::vector<UsbDeviceEntry> entries) {
    for (auto& entry : entries) clean(entry);
    return entries;
}

void clean(AudioDeviceInfo& info) {
    for (auto* text : {&info.name, &info.uid, &info.clockSourceName, &info.mainSubDeviceUid})
        Text::cleanName(*text);
    // Members carry names of their own, which the loop above does not reach.
    for (auto& member : info.members) Text::cleanName(member.name);
}

std::string cleaned(const std::string& name) { return Text::cleanName(name); }

}  // namespace roomtrace::OutsideNames
