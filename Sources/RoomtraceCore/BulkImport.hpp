#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Event.hpp"
#include "EventStore.hpp"

namespace roomtrace::HubtrailLog {

// Imports the agent's text log into the store in one transaction, with the rows and numbers of parsing it
// whole (`parse`), numbering the events (`Event::numberRepeats`) and inserting the list, without ever
// holding the list: one thread turns lines into ready rows while the calling thread inserts them.
//
// The log is read once, in file order, and its rows are stored in that order. Only their numbers depend on
// order, and only among identical lines, which share their millisecond: a line older than one before it
// (writers interleave, a local clock goes back an hour in autumn) is numbered after the earlier lines of
// its millisecond, which an index of the times already passed finds, reading those few lines again.
// Read back by time, the rows come in the order the sorted list gives them.
struct BulkImport {
    struct Result {
        std::size_t read = 0;   // events in the log
        std::size_t added = 0;  // rows the store did not have yet
    };

    // Pieces of the log in file order, each made of whole lines (it ends at a line break), or none after
    // the last. A piece stays valid until the next call.
    using Pieces = std::function<std::optional<std::string_view>()>;
    // The log again from `offset`, a place where a line starts that the pieces have passed: whole lines
    // (ending at a line break), as many as it likes, or empty after the end. Valid until the next call.
    using Reread = std::function<std::string_view(std::uint64_t offset)>;

    // The whole log in memory. With `carry`, numbers on from it and leaves it as
    // `Event::numberRepeats(events, carry)` would; without, numbers with a fresh count.
    static Result run(EventStore& store, std::string_view text, const LogTime& time, RepeatCarry* carry);

    // The log read piece by piece (fresh numbering).
    static Result run(EventStore& store, const Pieces& pieces, const Reread& reread, const LogTime& time);

    // One read of the log that goes on over several calls, each storing one chunk of it (whole lines, in
    // file order) in a transaction of its own. Numbers as one parse of all the chunks with `carry` would,
    // with this difference: an event older than ten seconds before the newest event `carry` has seen has
    // earlier twins the carry has forgotten. With `wholeLog` they are counted in the log itself, read
    // again from its start up to the event (once per reader: from then on the reader numbers as one
    // import of the whole log does), so the number depends on nothing but the lines before it, whoever
    // stored what. Without, the store counts them, which is right only while it holds the rows of the
    // lines before the chunk and none after. So reading a log in appends, across restarts, while the clock
    // goes back, stores what one import of the whole log stores.
    class Reader {
      public:
        // The values written with a chunk's rows, given the carry as it stands after the chunk.
        using MetaFor = std::function<std::vector<std::pair<std::string, std::string>>(const RepeatCarry&)>;

        // `carry`: the counts the log's earlier reads left. `reread`: the log again from a place of this
        // read's chunks already passed (offsets as given to `store`); with `wholeLog`, the offsets are the
        // log's own and `reread` reads it from any place, its start included.
        Reader(const LogTime& time, const RepeatCarry& carry, Reread reread, bool wholeLog = false);
        ~Reader();
        Reader(const Reader&) = delete;
        Reader& operator=(const Reader&) = delete;

        // Stores the rows of `chunk`, which starts at `offset` in the log, and moves `carry` on as numbering
        // them with it would (unchanged when the store fails); returns the rows added.
        std::size_t store(EventStore& store, std::string_view chunk, std::uint64_t offset, RepeatCarry& carry,
                          const MetaFor& meta);
        // Events in the chunks stored so far.
        std::size_t events() const { return events_; }

      private:
        struct Maker;
        const LogTime& time_;
        std::unique_ptr<Maker> maker_;
        std::size_t events_ = 0;
    };

    // The number of events in the text, as `run` would count them.
    static std::size_t count(std::string_view text, const LogTime& time);
};

}  // namespace roomtrace::HubtrailLog
