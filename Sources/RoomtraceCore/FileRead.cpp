#include "FileRead.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace roomtrace {

std::optional<int> openRegularFile(const std::string& path) {
    // Non-blocking, so that opening a FIFO without a writer cannot hang; the flag changes nothing for a
    // regular file, the only kind that is read.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    return fd;
}

std::optional<std::string> readWholeFile(const std::string& path) {
    auto fd = openRegularFile(path);
    if (!fd) return std::nullopt;
    struct stat st {};
    std::string bytes;
    // The size is only a hint for the first allocation, and a bounded one: the file may change while it
    // is read (reading goes on to its actual end), and a sparse file can claim any size.
    constexpr off_t kLargestHint = off_t(1) << 30;
    if (::fstat(*fd, &st) == 0 && st.st_size > 0)
        bytes.reserve(static_cast<std::size_t>(std::min(st.st_size, kLargestHint)));
    char buffer[1 << 16];
    bool failed = false;
    while (true) {
        ssize_t got = ::read(*fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) failed = true;
        if (got <= 0) break;
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(*fd);
    if (failed) return std::nullopt;
    return bytes;
}

}  // namespace roomtrace
