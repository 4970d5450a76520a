#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Event.hpp"

namespace roomtrace {

// A resumable reader of a growing text log: each read returns only the complete lines added since the
// previous one, and a signature of the last lines read finds the place again when the file was trimmed
// at the front or replaced.
struct LogTail {
    enum class Resume { appended = 0, fromStart = 1, afterTrim = 2 };

    struct Read {
        std::string text;  // the complete new lines, as UTF-8 (invalid bytes replaced)
        Resume how = Resume::appended;
        std::uint64_t bytesRead = 0;  // what the read cost in file bytes
        std::uint64_t start = 0;      // where in the file the text begins
        bool more = false;            // the read stopped at its limit: the file holds more after it
    };

    // A place in the log where a line begins, with the newest time of the lines before it: the lines from
    // there on hold every earlier twin of a line newer than that time.
    struct Place {
        std::uint64_t offset = 0;
        double newestBefore = 0;
        bool operator==(const Place&) const = default;
    };

    std::uint64_t offset = 0;
    std::string signature;  // up to the last three complete lines ending at `offset`, with their newlines
    RepeatCarry carry;      // duplicate counts of this file's events, kept with the place in the file
    // Places of the last day of the log before `offset`, in file order, as a reader of the agent's log
    // passed them: a line older than the carry remembers is numbered by reading on from one of them
    // rather than from the log's start.
    std::vector<Place> places;

    bool operator==(const LogTail&) const = default;

    // None when the file cannot be opened or measured; the tail is then unchanged.
    std::optional<Read> read(const std::string& path);
    // The same, reading at most about `limit` bytes (always at least one whole line), and leaving the
    // text as the file's bytes: each line is made valid UTF-8 by whoever reads it. Repeated calls go on
    // where the last stopped, so a long file is read in bounded pieces. With `goOn` (the caller read up
    // to `offset` a moment ago) the place is taken as it stands, without looking for the signature: a
    // last line that is not valid UTF-8 is remembered repaired and would never be found.
    std::optional<Read> readBytes(const std::string& path, std::uint64_t limit, bool goOn = false);

    // The form of the carry's keys that `toJson` writes as "repeatKeys": `Event::repeatKey`'s.
    static constexpr int kRepeatKeyForm = 2;

    std::string toJson() const;
    // None unless the text is an object with "offset" (integer), "signature" (text) and "carry" (object of
    // integers). Without "repeatKeys" the carry's keys are of the earlier form and are upgraded
    // (`Event::upgradeRepeatKey`); with a form other than `kRepeatKeyForm` the text is no place.
    // "places", written only when there are any, is optional: without it, or when it does not read, there
    // are none.
    static std::optional<LogTail> fromJson(const std::string& text);

  private:
    struct Found {
        std::uint64_t start;
        Resume how;
    };
    // Where the new lines begin: at `offset` when the remembered lines end there, else after the last
    // place they are found in the file's end, else at its start.
    Found findPlace(int fd, std::uint64_t size, bool goOn, std::uint64_t& cost) const;
    // The bytes from `start` on, at most about `limit` of them ending at a line's end, and whether the
    // file holds more after them.
    static std::pair<std::string, bool> readPiece(int fd, std::uint64_t start, std::uint64_t size,
                                                  std::uint64_t limit);
    // Stretches a piece that ends in lines that are not UTF-8 to the next clean ones; returns the bytes
    // added.
    static std::uint64_t endWithCleanLines(int fd, std::uint64_t start, std::string& bytes);
    // The signature after reading `bytes`, which end with a line feed.
    void renewSignature(std::string_view bytes);
};

}  // namespace roomtrace
