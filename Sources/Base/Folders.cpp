#include "Folders.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace roomtrace::Folders {

namespace {
// One folder: made, or there already; anything else at its name is an error, as the C library words it.
Result<void> makeOne(const std::filesystem::path& folder, mode_t mode, bool exact) {
    if (::mkdir(folder.c_str(), mode) == 0) {
        if (exact) ::chmod(folder.c_str(), mode);  // the umask took bits the caller asked for
        return {};
    }
    const int error = errno;
    struct stat st {};
    if (error == EEXIST && ::stat(folder.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return Error(std::strerror(ENOTDIR));
    }
    return Error(std::strerror(error));
}
}  // namespace

Result<void> make(const std::filesystem::path& folder, mode_t mode) {
    if (folder.empty()) return {};
    const std::filesystem::path whole = folder.lexically_normal();
    std::filesystem::path partial;
    for (const auto& part : whole) {
        partial /= part;
        if (part.empty() || part == "/" || part == "." || part == "..") continue;
        if (auto made = makeOne(partial, mode, mode != sharedMode); !made) return made;
    }
    return {};
}

Result<void> makePrivate(const std::filesystem::path& folder) {
    if (auto made = make(folder, privateMode); !made) return made;
    ::chmod(folder.c_str(), privateMode);  // another owner's folder: refused, and it keeps its mode
    return {};
}

}  // namespace roomtrace::Folders
