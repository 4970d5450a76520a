#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "Event.hpp"
#include "EventStore.hpp"

namespace roomtrace::HubtrailLog {

// Imports the agent's text log into the store in one transaction, with the same rows, order and numbers
// as parsing it whole (`parse`), numbering the events (`Event::numberRepeats`) and inserting the list,
// without ever holding the list: one thread turns lines into ready rows while the calling thread inserts
// them. A log in time order (the usual case) is read once, in order; a log that is not is stored again in
// time order, its lines sorted by their places in the text.
struct BulkImport {
    struct Result {
        std::size_t read = 0;   // events in the log
        std::size_t added = 0;  // rows the store did not have yet
    };

    // Pieces of the log in file order, each made of whole lines (it ends at a line break), or none after
    // the last. A piece stays valid until the next call.
    using Pieces = std::function<std::optional<std::string_view>()>;

    // The whole log in memory. With `carry`, numbers on from it and leaves it as
    // `Event::numberRepeats(events, carry)` would; without, numbers with a fresh count.
    static Result run(EventStore& store, std::string_view text, const LogTime& time, RepeatCarry* carry);

    // The log read piece by piece (fresh numbering). `whole` gives the complete text when the log turns out
    // not to be in time order and must be sorted; it may read the file again.
    static Result run(EventStore& store, const Pieces& pieces, const std::function<std::string()>& whole,
                      const LogTime& time);

    // The number of events in the text, as `run` would count them.
    static std::size_t count(std::string_view text, const LogTime& time);
};

}  // namespace roomtrace::HubtrailLog
