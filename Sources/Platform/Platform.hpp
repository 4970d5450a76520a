#pragma once

#include <memory>

#include "Platform/ProcessTable.hpp"
#include "Platform/UsbRegistry.hpp"

namespace roomtrace {

// The environment variable that names a simulated studio file for the whole process.
inline constexpr const char* simStudioVariable = "ROOMTRACE_SIM";

// The simulated studio when ROOMTRACE_SIM names a file, else this system's implementation.
std::shared_ptr<UsbRegistry> makeUsbRegistry();
std::shared_ptr<ProcessTable> makeProcessTable();

}  // namespace roomtrace
