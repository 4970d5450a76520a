#pragma once

#include <cstdint>
#include <optional>
#include <string>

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

    std::uint64_t offset = 0;
    std::string signature;  // up to the last three complete lines ending at `offset`, with their newlines
    RepeatCarry carry;      // duplicate counts of this file's events, kept with the place in the file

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
    static std::optional<LogTail> fromJson(const std::string& text);
};

}  // namespace roomtrace
