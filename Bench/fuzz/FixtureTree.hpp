#pragma once

// A fuzz input turned into a small file tree, for the readers that take a root folder (/sys, /proc, a
// home folder). The input is a list of records separated by 0x1E; each record is a relative path, 0x1F,
// then the file's content. A path that starts with '@' makes a symbolic link whose target is the content,
// an absolute path read from the tree's root ("/devices/pci0000:00/usb1" links to <root>/devices/...).
// Paths and link targets never leave the tree, so a reader that follows them stays inside it.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

namespace roomtrace::fuzz {

// A fresh folder, removed with everything in it when the value goes away. In memory when the machine has
// /dev/shm, so that one run per input stays fast.
class TempFolder {
  public:
    TempFolder() {
        std::error_code ec;
        const char* base = std::filesystem::is_directory("/dev/shm", ec) ? "/dev/shm" : nullptr;
        if (!base) base = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
        std::string pattern = std::string(base) + "/roomtrace-fuzz-XXXXXX";
        if (!::mkdtemp(pattern.data())) std::abort();
        path_ = std::filesystem::canonical(pattern);
    }
    ~TempFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

namespace detail {

// A relative path of plain names: no empty component, no "." or "..", no NUL.
inline bool plainPath(std::string_view path) {
    if (path.empty() || path.size() > 200 || path.find('\0') != std::string_view::npos) return false;
    while (!path.empty()) {
        const auto cut = path.find('/');
        const auto part = path.substr(0, cut);
        if (part.empty() || part == "." || part == "..") return false;
        path = cut == std::string_view::npos ? std::string_view() : path.substr(cut + 1);
    }
    return true;
}

}  // namespace detail

// Writes the records of `input` under `root`; records that would leave the tree are skipped.
inline void writeTree(const std::filesystem::path& root, std::string_view input) {
    std::size_t records = 0;
    while (!input.empty() && records++ < 256) {
        const auto end = input.find('\x1e');
        std::string_view record = input.substr(0, end);
        input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
        const auto cut = record.find('\x1f');
        if (cut == std::string_view::npos) continue;
        std::string_view path = record.substr(0, cut);
        const std::string_view content = record.substr(cut + 1);
        const bool link = path.starts_with('@');
        if (link) path.remove_prefix(1);
        if (!detail::plainPath(path)) continue;
        if (link && (!content.starts_with('/') || !detail::plainPath(content.substr(1)))) continue;
        const std::filesystem::path where = root / std::string(path);
        std::error_code ec;
        std::filesystem::create_directories(where.parent_path(), ec);
        if (link) {
            std::filesystem::create_symlink(root / std::string(content.substr(1)), where, ec);
        } else if (!std::filesystem::exists(where, ec)) {
            std::ofstream(where, std::ios::binary)
                .write(content.data(), static_cast<std::streamsize>(content.size()));
        }
    }
}

}  // namespace roomtrace::fuzz
