#pragma once

#include <optional>
#include <string>

// What the audio server's overload source gives, as plain values: the rule that sums overloads up reads
// these without seeing the source itself.
namespace roomtrace {

// Overloads of one kind that the audio server saw: `count` of them, what went wrong, on which device and,
// when a program was to blame, which one.
struct OverloadReport {
    std::string cause;
    std::optional<std::string> device;
    std::optional<std::string> program;
    int count = 1;

    bool operator==(const OverloadReport&) const = default;
};

// Whether the audio server can be watched now, with a readable description of the change ("PipeWire went
// away", "PipeWire back").
struct OverloadSourceState {
    bool watching = false;
    std::string description;

    bool operator==(const OverloadSourceState&) const = default;
};

}  // namespace roomtrace
