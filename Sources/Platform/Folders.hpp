#pragma once

#include <sys/types.h>

#include <filesystem>
#include <system_error>

// Folders the programs make for their files. All three make them alike, whatever the umask: a folder
// made here is never writable by the group or by others (a world-writable folder above the log or the
// store would let another account swap the files in it), and the store's folder is private.
namespace roomtrace::Folders {

// The mode a folder is made with: the umask may take bits away, never add write for others.
inline constexpr mode_t sharedMode = 0755;
inline constexpr mode_t privateMode = 0700;

// Makes `folder` and every missing folder above it; the folders made get `sharedMode` less the umask's
// bits, `folder` itself `lastMode` (exactly, when it is made here). Folders that exist keep their modes.
// Returns the reason the first folder that could not be made failed, or nothing.
std::error_code make(const std::filesystem::path& folder, mode_t lastMode = sharedMode);
// The same, and `folder` itself private also when it existed before. A folder of another owner keeps its
// mode: what it holds still gets its own private mode.
std::error_code makePrivate(const std::filesystem::path& folder);

}  // namespace roomtrace::Folders
