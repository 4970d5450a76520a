/*
 * Reads small files through system calls and turns their text into strings or numbers. The file
 * readers all go through readAt, which loops and applies the limit; a failure there comes out of
 * them as absent.
 */
#include "Platform/linux/SysFiles.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <vector>

#include "Text.hpp"
#include "UniqueFd.hpp"

namespace roomtrace::sysfiles {

// A failed open leaves `out` as it was; a failed read leaves in it what had arrived before.
bool readAt(int dir, const char* name, std::string& out, std::size_t limit, ReadStop stop) {
    UniqueFd file(::openat(dir, name, O_RDONLY | O_CLOEXEC));
    if (!file) return false;
    out.clear();
    char buffer[4096];
    while (out.size() < limit) {
        ssize_t got = ::read(file.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (got == 0) break;
        const auto size = static_cast<std::size_t>(got);
        out.append(buffer, size);
        // Searching the newest chunk is enough, since an earlier match would have ended the loop;
        // bytes after it stay in `out`.
        if (stop.byte && std::string_view(buffer, size).find(*stop.byte) != std::string_view::npos) break;
        if (stop.shortRead && size < sizeof buffer) break;
    }
    // The last chunk can overshoot: with a limit of 256, one read may bring 4096 bytes.
    if (out.size() > limit) out.resize(limit);
    return true;
}

std::optional<std::string> read(const std::filesystem::path& path, std::size_t limit) {
    std::string content;
    if (!readAt(AT_FDCWD, path.c_str(), content, limit)) return std::nullopt;
    return content;
}

std::optional<std::string> readLink(const std::filesystem::path& path) {
    std::vector<char> buffer(4096);
    ssize_t got = ::readlink(path.c_str(), buffer.data(), buffer.size());
    // readlink cuts a long target without an error, so a full buffer counts as truncated: 4095
    // bytes is the longest accepted.
    if (got <= 0 || static_cast<std::size_t>(got) >= buffer.size()) return std::nullopt;
    return std::string(buffer.data(), static_cast<std::size_t>(got));
}

std::string_view trim(std::string_view text) { return trimmed(text, " \t\r\n"); }

std::optional<std::uint64_t> parseUnsigned(std::string_view text, int base) {
    text = trim(text);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // from_chars stops at the first character it cannot use: "48 kHz" leaves `end` at the space
    // and gives absent, not 48.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<double> parseDouble(std::string_view text) {
    text = trim(text);
    if (text.empty()) return std::nullopt;
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<std::uint64_t> readUnsigned(const std::filesystem::path& path, int base) {
    auto content = read(path, 256);
    if (!content) return std::nullopt;
    return parseUnsigned(*content, base);
}

std::optional<std::string> readLine(const std::filesystem::path& path) {
    auto content = read(path, 4096);
    if (!content) return std::nullopt;
    std::string_view text = *content;
    // Without a line break, find gives npos and substr keeps the whole text.
    text = text.substr(0, text.find('\n'));
    if (text.empty()) return std::nullopt;
    return std::string(text);
}

}  // namespace roomtrace::sysfiles
