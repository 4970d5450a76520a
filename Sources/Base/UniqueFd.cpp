#include "UniqueFd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace roomtrace {

void UniqueFd::reset(int fd) noexcept {
    // close() releases the descriptor even when it reports an error, so it is never retried; errno is
    // kept, because owners go away between a failed call and the reading of its errno.
    if (fd_ >= 0 && fd_ != fd) {
        const int saved = errno;
        ::close(fd_);
        errno = saved;
    }
    fd_ = fd;
}

PipeEnds PipeEnds::make(int flags) noexcept {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | flags) != 0) return {};
    return {UniqueFd(ends[0]), UniqueFd(ends[1])};
}

}  // namespace roomtrace
