#pragma once

// How a process of the scan reads in a failed check's message.

#include <ostream>

#include "ProcScan.hpp"

namespace roomtrace::ProcScan {

inline void PrintTo(const Proc& proc, std::ostream* out) {
    *out << "{" << proc.pid << ", " << proc.ppid << ", " << proc.secs << ", \"" << proc.cmd << "\"}";
}

}  // namespace roomtrace::ProcScan
