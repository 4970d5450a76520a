#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "OverloadRecords.hpp"

namespace roomtrace {

// Counts the audio daemon's overload reports, one log line at a time, and sums them up as the three
// AUDIO_OVERLOAD fields: the count, the causes and the (shortened) devices named since the last summary.
class OverloadParser {
  public:
    // An unfinished line longer than this many characters is dropped: it is not a log line.
    static constexpr std::size_t maxPartialCharacters = 100'000;

    // Takes one complete log line; counts it when it is an overload report of the audio daemon. The causes
    // and device ids it names are kept in the clean form of outside names (`Text::cleanName`).
    void line(std::string_view line);

    // Counts overloads the audio server reported as values, into the same fields as the log lines: the
    // cause, preceded by the program that was late when one is named ("Bitwig Studio late"), and the
    // device, shortened as device ids are. The texts come clean: the overload watch cleans a report where
    // it takes it from the server.
    void report(const OverloadReport& report);

    // The three AUDIO_OVERLOAD fields, and a fresh count; absent when nothing was counted.
    std::optional<std::vector<std::string>> take();

    // The value of `"key": ` in a line, up to the first double quote, '<' or ']', with commas and blanks
    // trimmed from both ends; absent when the key is missing or the value empty.
    static std::optional<std::string> field(std::string_view line, std::string_view key);

    // The short form of an audio device id.
    static std::string shortUID(std::string_view uid);

    // Adds a chunk of output to the unfinished line and returns the lines it completed, in order; the
    // text after the last line break stays in `partial`, which is emptied when it grows past
    // `maxPartialCharacters`.
    static std::vector<std::string> completeLines(std::string& partial, std::string_view text);

    int count() const { return count_; }

  private:
    int count_ = 0;
    std::set<std::string> causes_;
    std::set<std::string> devices_;
};

}  // namespace roomtrace
