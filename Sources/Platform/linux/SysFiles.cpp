#include "Platform/linux/SysFiles.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <vector>

#include "Text.hpp"

namespace roomtrace::sysfiles {

namespace {

// Closes the descriptor however the read ends.
struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

std::optional<std::string> read(const std::filesystem::path& path, std::size_t limit) {
    Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) return std::nullopt;
    std::string content;
    char buffer[4096];
    while (content.size() < limit) {
        ssize_t got = ::read(file.fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (got == 0) break;
        content.append(buffer, static_cast<std::size_t>(got));
    }
    if (content.size() > limit) content.resize(limit);
    return content;
}

std::optional<std::string> readLink(const std::filesystem::path& path) {
    std::vector<char> buffer(4096);
    ssize_t got = ::readlink(path.c_str(), buffer.data(), buffer.size());
    if (got <= 0 || static_cast<std::size_t>(got) >= buffer.size()) return std::nullopt;
    return std::string(buffer.data(), static_cast<std::size_t>(got));
}

std::string_view trim(std::string_view text) { return trimmed(text, " \t\r\n"); }

std::optional<std::uint64_t> parseUnsigned(std::string_view text, int base) {
    text = trim(text);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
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
    text = text.substr(0, text.find('\n'));
    if (text.empty()) return std::nullopt;
    return std::string(text);
}

}  // namespace roomtrace::sysfiles
