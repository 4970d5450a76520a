#include "StandardOutput.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

namespace roomtrace {

int finishOutput(std::string_view program, int status) {
    // The streams write through C's standard output (they are kept in step with it), so its error flag
    // holds every failed write, also one made long before this.
    errno = 0;
    std::cout.flush();
    int error = std::ferror(stdout) ? errno : 0;
    errno = 0;
    const bool flushed = std::fflush(stdout) == 0;
    if (!flushed || error == 0) error = errno;
    if (flushed && !std::ferror(stdout) && std::cout.good()) return status;
    if (error != EPIPE) {
        std::cerr << program << ": write error";
        if (error != 0) std::cerr << ": " << std::strerror(error);
        std::cerr << std::endl;
    }
    return 1;
}

}  // namespace roomtrace
