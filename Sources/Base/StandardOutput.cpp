/*
 * Gathers what std::cout prints in a string and writes it to the descriptor at 4096 bytes or on a
 * flush. The first failure stays in `error`, stops later writes and makes finish() return 1.
 */
#include "StandardOutput.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "Error.hpp"

namespace roomtrace {

namespace {
constexpr std::size_t kHeld = 4096;  // bytes held before they are written without a flush
}  // namespace

StandardOutput::StandardOutput() : old_(std::cout.rdbuf(&buffer_)) {}

StandardOutput::~StandardOutput() {
    // The flush needs buffer_ still installed; old_ goes back before buffer_ is destroyed, so
    // std::cout keeps no dangling pointer.
    std::cout.flush();
    std::cout.rdbuf(old_);
}

int StandardOutput::finish(std::string_view program, int status) {
    std::cout.flush();
    if (buffer_.error == 0) return status;
    if (buffer_.error != EPIPE)
        std::cerr << Error::fromErrno(std::string(program) + ": write error", buffer_.error).message()
                  << std::endl;
    return 1;
}

StandardOutput::Buffer::int_type StandardOutput::Buffer::overflow(int_type c) {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    pending_ += traits_type::to_char_type(c);
    if (pending_.size() >= kHeld) write();
    return c;
}

std::streamsize StandardOutput::Buffer::xsputn(const char* text, std::streamsize count) {
    pending_.append(text, static_cast<std::size_t>(count));
    if (pending_.size() >= kHeld) write();
    // The full count even after a failed write; sync() and finish() tell of the failure.
    return count;
}

int StandardOutput::Buffer::sync() {
    write();
    return error == 0 ? 0 : -1;
}

// After a failure nothing more is written: what follows would land after a gap.
void StandardOutput::Buffer::write() {
    std::string_view rest = pending_;
    while (!rest.empty() && error == 0) {
        const ssize_t written = ::write(STDOUT_FILENO, rest.data(), rest.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            // A zero return sets no errno, yet `error` must become nonzero.
            error = written < 0 ? errno : EIO;
            break;
        }
        // After a short write, say 1000 of 4096 bytes, the loop goes on with the other 3096.
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
    pending_.clear();
}

}  // namespace roomtrace
