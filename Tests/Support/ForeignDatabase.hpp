#pragma once

#include <filesystem>
#include <ostream>
#include <string>

namespace roomtrace::test {

// A SQLite database of another program, as a mistyped store path may name one: made by running `sql` on
// a new file, which is then given mode 0644.
void makeForeignDatabase(const std::filesystem::path& path,
                         const std::string& sql =
                             "CREATE TABLE notes (id INTEGER PRIMARY KEY, text TEXT);"
                             "INSERT INTO notes (text) VALUES ('keep me');");

// A file as another program would see it: its bytes, its mode and the journals beside it.
struct FileState {
    std::string bytes;
    unsigned mode = 0;
    bool wal = false, shm = false, journal = false;
    bool operator==(const FileState&) const = default;
    static FileState of(const std::filesystem::path& path);
};

std::ostream& operator<<(std::ostream& out, const FileState& state);

}  // namespace roomtrace::test
