#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Platform/ProcessTable.hpp"
#include "ProcScan.hpp"

// The system's one reader of the process table: it asks the table and hands what it read to the ProcScan
// rules. Every operation never throws.
namespace roomtrace::ProcScan {

// Every readable process. `cmd` is the executable's path, or the full command line when `full` is set or
// the executable is one of `argsWorth`; a command line that cannot be read falls back to the path, and a
// process with neither is left out. `now` is seconds since 1970.
std::vector<Proc> list(const ProcessTable& table, bool full, double now);

// The process's arguments joined with single blanks; absent when there are none or they cannot be read.
std::optional<std::string> commandLine(const ProcessTable& table, std::int32_t pid);

// Per command name, the summed CPU share in percent of the listed processes with that name; names without
// a matching readable process are absent.
std::map<std::string, double> pcpu(const ProcessTable& table, const std::set<std::string>& names,
                                   const std::vector<Proc>& procs);

}  // namespace roomtrace::ProcScan
