#pragma once

#include <optional>
#include <string>

// Reading the files the programs import and replay: only regular files, so that a FIFO, a device or a
// folder given in a file's place can neither hang nor feed a reader.
namespace roomtrace {

// A read-only descriptor of the file at `path` when it is a regular file (the caller closes it), or
// none when it cannot be opened or is anything else (a folder, a FIFO, a device).
std::optional<int> openRegularFile(const std::string& path);
// The whole file's bytes, or none when it cannot be read or is not a regular file.
std::optional<std::string> readWholeFile(const std::string& path);

}  // namespace roomtrace
