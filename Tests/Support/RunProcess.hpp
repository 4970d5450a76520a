#pragma once

#include <map>
#include <string>
#include <vector>

namespace roomtrace::test {

struct ProcessResult {
    int status = -1;  // exit status, or -1 when the process did not exit normally
    std::string out;
    std::string err;
};

// Runs a program with the given arguments (no shell), the current environment plus `env`, and
// `input` on its standard input; waits for it and collects both output streams.
ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env = {}, const std::string& input = "");

// This process's environment as "NAME=value" entries, with `env`'s variables set to its values.
std::vector<std::string> environmentWith(const std::map<std::string, std::string>& env);

// The full path of a program found on PATH, or empty when it is not installed.
std::string installedProgram(const std::string& program);

// Path of one of the built programs inside the bundle's executable folder. Both throw, naming the target
// to build, when the program is not there.
std::string bundleProgram(const std::string& name);
// `path` itself, once it is known to be an executable file.
std::string builtProgram(const std::string& path);

// Whether the process `pid` has ended; one that is not this process's child may wait as a zombie for a
// parent that does not reap, and counts as ended.
bool processEnded(int pid);

}  // namespace roomtrace::test
