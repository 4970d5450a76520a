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
#include "LogTail.hpp"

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
    struct Imported {
        std::size_t read = 0;   // events in the log
        std::size_t added = 0;  // rows the store did not have yet
    };

    // Pieces of the log in file order, each made of whole lines (it ends at a line break), or none after
    // the last. A piece stays valid until the next call.
    using Pieces = std::function<std::optional<std::string_view>()>;
    // The log again from `offset`, a place where a line starts that the pieces have passed: whole lines
    // (ending at a line break), as many as it likes, or empty after the end. Valid until the next call.
    using Reread = std::function<std::string_view(std::uint64_t offset)>;

    // The whole log in memory.
    static Imported run(EventStore& store, std::string_view text, const LogTime& time);

    // The log read piece by piece.
    static Imported run(EventStore& store, const Pieces& pieces, const Reread& reread, const LogTime& time);

    // One read of the log that goes on over several calls, each storing one chunk of it (whole lines, in
    // file order) in a transaction of its own, and across restarts through what its tail keeps. A line is
    // numbered by the lines before it in the log, whoever stored what: as one parse of all the chunks
    // with the tail's carry numbers it while the line is no older than the carry remembers; an older one
    // (the clock went back) has earlier twins the carry has forgotten, and the lines before it are
    // numbered again from the last of the tail's places before its time (else from the log's start),
    // once per reader. So reading a log in appends, across restarts, while the clock goes back, stores
    // what one import of the whole log stores.
    class Reader {
      public:
        // The values written with a chunk's rows, given the tail as it stands after the chunk.
        using MetaFor = std::function<std::vector<std::pair<std::string, std::string>>(const LogTail&)>;

        // `tail`: what the log's earlier reads learned (its carry and places). `reread`: the log again
        // from any place, its start included; offsets are the log's own.
        Reader(const LogTime& time, const LogTail& tail, Reread reread);
        ~Reader();
        Reader(const Reader&) = delete;
        Reader& operator=(const Reader&) = delete;

        // Stores the rows of `chunk`, which starts at `offset` in the log, and moves the tail's carry and
        // places on as numbering them does (unchanged when the store fails); returns the rows added.
        std::size_t store(EventStore& store, std::string_view chunk, std::uint64_t offset, LogTail& tail,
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
