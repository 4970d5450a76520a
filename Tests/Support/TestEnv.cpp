/*
 * Gives a test its own temporary folder, with HOME set inside it and TZ set to the zone asked for,
 * and small helpers to write, read and inspect files. The folder and all in it go when the object
 * is destroyed.
 */
#include "Support/TestEnv.hpp"

#include <sys/stat.h>

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace roomtrace::test {

TempDir::TempDir(const std::string& zone) {
    std::random_device rd;
    auto base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto candidate = base / ("roomtrace-test-" + std::to_string(rd()));
        // False means the name is already taken, so an existing folder is never adopted; another
        // random name is tried.
        if (std::filesystem::create_directory(candidate)) {
            path_ = candidate;
            break;
        }
    }
    if (path_.empty()) throw std::runtime_error("cannot create a temporary folder");
    std::filesystem::create_directories(path_ / "home");
    home_.emplace("HOME", (path_ / "home").string());
    tz_.emplace("TZ", zone);
}

TempDir::~TempDir() {
    std::error_code ec;
    // Folders a test made unwritable would stop the removal.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // Access is added before the increment descends into the folder. Errors land in `ec`, so
        // the destructor does not throw on them.
        if (it->is_directory(ec))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
    }
    std::filesystem::remove_all(path_, ec);
}

void writeFile(const std::filesystem::path& path, const std::string& content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

void appendFile(const std::filesystem::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << content;
}

// A file that cannot be opened reads as empty.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

unsigned fileMode(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    // Drops the file type bits: 0100644 becomes 0644.
    return st.st_mode & 07777;
}

}  // namespace roomtrace::test
