#pragma once

#include <string>

#include "USBSpecs.hpp"

// Reading the user's hand-kept table of maker-stated speeds (usb-specs.json) for the rules.
namespace roomtrace::USBSpecsFile {

// Reads the file; a missing, unreadable or malformed file is an empty table.
USBSpecs load(const std::string& path);

}  // namespace roomtrace::USBSpecsFile
