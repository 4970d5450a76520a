#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// Small readers for the kernel's pseudo-files. A file that is missing, unreadable or not what it should
// be gives absent; nothing throws.
namespace roomtrace::sysfiles {

// The whole content of a small file, read with plain system calls (these files change between reads and
// report no size). Absent when it cannot be opened or read.
std::optional<std::string> read(const std::filesystem::path& path, std::size_t limit = 1 << 20);

// Where a read may end before the file's end or the limit: after the read that brings `byte`, or (for a
// regular file, or an attribute the kernel gives whole) after the first short read.
struct ReadStop {
    std::optional<char> byte;
    bool shortRead = false;
};
// Reads the file `name` of the open folder `dir` (AT_FDCWD: `name` is a path) into `out`, whose buffer is
// reused, up to `limit` bytes or `stop`; false when it cannot be opened or read.
bool readAt(int dir, const char* name, std::string& out, std::size_t limit, ReadStop stop = {});

// The target of a symbolic link; absent when it is not one or cannot be read.
std::optional<std::string> readLink(const std::filesystem::path& path);

// The text without surrounding blanks and line breaks.
std::string_view trim(std::string_view text);

// The whole trimmed text as a number in the given base; absent for empty text or anything else in it.
std::optional<std::uint64_t> parseUnsigned(std::string_view text, int base = 10);
std::optional<double> parseDouble(std::string_view text);

// A file holding one number.
std::optional<std::uint64_t> readUnsigned(const std::filesystem::path& path, int base = 10);
// A file holding one line of text; absent when missing or empty.
std::optional<std::string> readLine(const std::filesystem::path& path);

}  // namespace roomtrace::sysfiles
