#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "UniqueFd.hpp"

// Reading the files the programs import and replay: only regular files, so that a FIFO, a device or a
// folder given in a file's place can neither hang nor feed a reader.
namespace roomtrace {

// A read-only descriptor of the file at `path` when it is a regular file, or an invalid one when it
// cannot be opened or is anything else (a folder, a FIFO, a device).
UniqueFd openRegularFile(const std::string& path);
// The whole file's bytes, or none when it cannot be read or is not a regular file.
std::optional<std::string> readWholeFile(const std::string& path);

// A log read piece by piece, each piece ending with a line feed; an unfinished last line is left for a
// later read. A place already passed can be read again, for the few lines that a line written out of time
// order must be numbered after. Owns the descriptor it is given.
class LogPieces {
  public:
    explicit LogPieces(UniqueFd fd) : fd_(std::move(fd)) {}

    // The next piece (about 4 MB of whole lines), or none after the last complete line.
    std::optional<std::string_view> next();
    // Whole lines from `offset` on, ending at a line feed, or empty after the last complete line.
    std::string_view readAt(std::uint64_t offset);

  private:
    static constexpr std::size_t kPieceSize = 4 << 20;
    static constexpr std::size_t kRereadSize = 64 << 10;
    static constexpr std::size_t kReadSize = 1 << 20;
    UniqueFd fd_;
    std::string buffer_, again_;
    std::size_t used_ = 0;
    bool ended_ = false;
};

}  // namespace roomtrace
