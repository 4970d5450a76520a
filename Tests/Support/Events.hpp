#pragma once

// The tests' one way to build an event: its parts named at the call, so that no reader has to remember
// which helper takes the time first and which the kind.
//
//     event({.time = base + 5, .kind = "JOIN", .fields = {"Keys"}})
//     event({.time = t, .source = Source::recorder, .kind = "LOAD", .fields = {"1"}})
//     controlCoreEvent({.time = t, .kind = "CC_ATTACH"})

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "Event.hpp"

namespace roomtrace::test {

// In the order of Event's own members; a part left out keeps Event's default.
struct EventParts {
    double time = 0;
    Source source = Source::hubTrail;
    std::string kind = {};
    std::vector<std::string> fields = {};
    std::int64_t seq = 0;
};

inline Event event(EventParts parts) {
    return Event(parts.time, parts.source, std::move(parts.kind), std::move(parts.fields), parts.seq);
}

// A ControlCore line: the rules read its kind and time, and its one field is the log's message.
struct ControlCoreParts {
    double time = 0;
    std::string kind = {};
    std::string message = "message";
};

inline Event controlCoreEvent(ControlCoreParts parts) {
    return Event(parts.time, Source::controlCore, std::move(parts.kind), {std::move(parts.message)});
}

// Times shown and read in UTC, whatever zone the machine has.
inline const LogTime& utcZone() {
    static const LogTime zone = LogTime::named("UTC");
    return zone;
}

}  // namespace roomtrace::test
