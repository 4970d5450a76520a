#pragma once

#include <sys/types.h>

#include <filesystem>

#include "Result.hpp"

// Folders the programs make for their files. All three make them alike, whatever the umask: a folder
// made here is never writable by the group or by others (a world-writable folder above the log or the
// store would let another account swap the files in it), and the store's folder is private.
namespace roomtrace::Folders {

// The mode a folder is made with: the umask may take bits away, never add write for others.
inline constexpr mode_t sharedMode = 0755;
inline constexpr mode_t privateMode = 0700;

// Makes `folder` and every missing folder above it, each with `mode`: `sharedMode` less the umask's bits,
// any other mode exactly (a private folder's parents made here are as private as the folder itself).
// Folders that exist keep their modes. On failure the error is the system's reason the first folder that
// could not be made failed (for example "Not a directory"), for the caller to put after its own words.
Result<void> make(const std::filesystem::path& folder, mode_t mode = sharedMode);
// The same with `privateMode`, and `folder` itself private also when it existed before. A folder of
// another owner keeps its mode: what it holds still gets its own private mode.
Result<void> makePrivate(const std::filesystem::path& folder);

}  // namespace roomtrace::Folders
