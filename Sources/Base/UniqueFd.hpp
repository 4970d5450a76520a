#pragma once

#include <utility>

namespace roomtrace {

// The one owner of a file descriptor: closes it when it goes away or is replaced. Move-only, so a
// descriptor is closed once, by the owner that holds it last.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    ~UniqueFd() { reset(); }

    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    explicit operator bool() const noexcept { return valid(); }

    // Hands the descriptor to the caller, who closes it.
    int release() noexcept { return std::exchange(fd_, -1); }
    // Closes the held descriptor (if any) and holds `fd` instead.
    void reset(int fd = -1) noexcept;

  private:
    int fd_ = -1;
};

// Both ends of a new pipe (with O_CLOEXEC and the extra `flags`); both invalid when the pipe could not be
// made, with errno set.
struct PipeEnds {
    UniqueFd read, write;
    static PipeEnds make(int flags = 0) noexcept;
};

}  // namespace roomtrace
