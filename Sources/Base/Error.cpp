/*
 * Words errno codes as errors and prints errors in quotes; "open" with ENOENT becomes "open: No
 * such file or directory".
 */
#include "Error.hpp"

#include <cstring>
#include <ostream>

namespace roomtrace {

Error Error::fromErrno(std::string_view what, int code) {
    std::string text(what);
    if (!text.empty()) text += ": ";
    text += std::strerror(code);
    return Error(std::move(text));
}

std::ostream& operator<<(std::ostream& out, const Error& error) {
    return out << '"' << error.message() << '"';
}

}  // namespace roomtrace
