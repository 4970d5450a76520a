#pragma once

#include <string>

namespace roomtrace::bench {

struct RealServicesOptions {
    double seconds = 60;        // each of the idle and the activity window
    std::string agentProgram;   // stagewarden-recorder
    std::string login1Program;  // the logind stand-in (fake-bus-service)
    std::string udevadmProgram = "/usr/bin/udevadm";
};

// Runs the agent on private real services beside the watchers a user would run instead and prints the
// figures. Exit status: 0 goals met, 1 a goal missed, 2 a failure.
int benchRealServices(const RealServicesOptions& options);

}  // namespace roomtrace::bench
