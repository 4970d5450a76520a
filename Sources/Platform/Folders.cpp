#include "Platform/Folders.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace roomtrace::Folders {

namespace {
// One folder: made, or there already; anything else at its name is an error.
std::error_code makeOne(const std::filesystem::path& folder, mode_t mode, bool exact) {
    if (::mkdir(folder.c_str(), mode) == 0) {
        if (exact) ::chmod(folder.c_str(), mode);  // the umask took bits the caller asked for
        return {};
    }
    const int error = errno;
    struct stat st {};
    if (error == EEXIST && ::stat(folder.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return std::make_error_code(std::errc::not_a_directory);
    }
    return {error, std::generic_category()};
}
}  // namespace

std::error_code make(const std::filesystem::path& folder, mode_t lastMode) {
    if (folder.empty()) return {};
    const std::filesystem::path whole = folder.lexically_normal();
    std::filesystem::path partial;
    std::size_t left = std::distance(whole.begin(), whole.end());
    for (const auto& part : whole) {
        --left;
        partial /= part;
        if (part.empty() || part == "/" || part == "." || part == "..") continue;
        const bool last = left == 0 || (left == 1 && whole.filename().empty());
        if (auto error = makeOne(partial, last ? lastMode : sharedMode, last && lastMode != sharedMode))
            return error;
    }
    return {};
}

std::error_code makePrivate(const std::filesystem::path& folder) {
    if (auto error = make(folder, privateMode)) return error;
    ::chmod(folder.c_str(), privateMode);  // another owner's folder: refused, and it keeps its mode
    return {};
}

}  // namespace roomtrace::Folders
