#include "FileRead.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace roomtrace {

UniqueFd openRegularFile(const std::string& path) {
    // Non-blocking, so that opening a FIFO without a writer cannot hang; the flag changes nothing for a
    // regular file, the only kind that is read.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    if (fd && (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))) fd.reset();
    return fd;
}

std::optional<std::string> readWholeFile(const std::string& path) {
    const UniqueFd fd = openRegularFile(path);
    if (!fd) return std::nullopt;
    struct stat st {};
    std::string bytes;
    // The size is only a hint for the first allocation, and a bounded one: the file may change while it
    // is read (reading goes on to its actual end), and a sparse file can claim any size.
    constexpr off_t kLargestHint = off_t(1) << 30;
    if (::fstat(fd.get(), &st) == 0 && st.st_size > 0)
        bytes.reserve(static_cast<std::size_t>(std::min(st.st_size, kLargestHint)));
    char buffer[1 << 16];
    bool failed = false;
    while (true) {
        ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) failed = true;
        if (got <= 0) break;
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    if (failed) return std::nullopt;
    return bytes;
}

std::optional<std::string_view> LogPieces::next() {
    // What followed the last piece's final line feed moves to the front.
    buffer_.erase(0, used_);
    used_ = 0;
    while (!ended_) {
        // A line longer than the buffer makes it grow.
        std::size_t filled = buffer_.size();
        buffer_.resize(std::max(filled + kReadSize, kPieceSize));
        ssize_t got;
        do {
            got = ::read(fd_.get(), buffer_.data() + filled, buffer_.size() - filled);
        } while (got < 0 && errno == EINTR);
        buffer_.resize(filled + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
        if (got <= 0) ended_ = true;
        if (buffer_.size() >= kPieceSize && buffer_.rfind('\n') != std::string::npos) break;
    }
    auto lastLf = buffer_.rfind('\n');
    if (lastLf == std::string::npos) return std::nullopt;
    used_ = lastLf + 1;
    return std::string_view(buffer_.data(), used_);
}

std::string_view LogPieces::readAt(std::uint64_t offset) {
    again_.clear();
    while (true) {
        std::size_t filled = again_.size();
        again_.resize(filled + kRereadSize);
        ssize_t got;
        do {
            got =
                ::pread(fd_.get(), again_.data() + filled, kRereadSize, static_cast<off_t>(offset + filled));
        } while (got < 0 && errno == EINTR);
        again_.resize(filled + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
        if (got <= 0 || again_.find('\n', filled) != std::string::npos) break;
    }
    auto lastLf = again_.rfind('\n');
    return std::string_view(again_.data(), lastLf == std::string::npos ? 0 : lastLf + 1);
}

}  // namespace roomtrace
