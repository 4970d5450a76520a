#pragma once

#include <string>
#include <vector>

#include "Platform/AudioSystem.hpp"
#include "Platform/UsbRegistry.hpp"

// Every implementation of the platform layer hands the names it reads on in the system's one clean form
// (`Text::cleanName`: valid UTF-8, no control characters or line breaks, a readable length), so that the
// agent's log and the in-process recorder's store hold the same text for the same device whichever
// implementation read it, and nothing above has to clean a name again.
namespace roomtrace::OutsideNames {

void clean(UsbDeviceEntry& entry);
std::vector<UsbDeviceEntry> cleaned(std::vector<UsbDeviceEntry> entries);
void clean(AudioDeviceInfo& info);
std::string cleaned(const std::string& name);

}  // namespace roomtrace::OutsideNames
