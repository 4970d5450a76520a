#pragma once

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace roomtrace::test {

// A SQLite database of another program, as a mistyped store path may name one: made by running `sql` on
// a new file, which is then given mode 0644.
void makeForeignDatabase(const std::filesystem::path& path,
                         const std::string& sql =
                             "CREATE TABLE notes (id INTEGER PRIMARY KEY, text TEXT);"
                             "INSERT INTO notes (text) VALUES ('keep me');");

// A database as a program that was killed while it had it open leaves it: `setup` run and committed on a
// new database in a folder of its own, then `open` run without a commit, and the file with the write-ahead
// log and the rollback journal beside it copied to `path` (mode 0644) while that connection is still open.
// The shared-memory index is left behind, as a restart of the machine would.
void makeInterruptedDatabase(const std::filesystem::path& path, const std::string& setup,
                             const std::string& open = "");

// Other programs' databases a store path may name by mistake, each made at the path it is given: tables of
// their own, tables named like ours, a mark of another program, a version in the header and no table, a
// key/value table named `meta` alone, another page size, changes committed only to the write-ahead log, a
// transaction cut off with its rollback journal beside the file, the same beside an empty file, our tables
// with a column of its own. With them, stores of ours written by a newer version, which are refused as
// newer, as untouched.
struct ForeignCase {
    std::string what;
    std::function<void(const std::filesystem::path&)> make;
    std::string newerVersion = {};  // a store of ours of this schema version
};
const std::vector<ForeignCase>& foreignDatabases();

// The store's error for the case made at `path`, as the store gives it.
std::string refusal(const ForeignCase& c, const std::filesystem::path& path);

// A file as another program would see it: its bytes, its mode and the journals beside it, theirs too.
struct FileState {
    std::string bytes;
    unsigned mode = 0;
    bool wal = false, shm = false, journal = false;
    std::string walBytes, journalBytes;
    unsigned walMode = 0, journalMode = 0;
    bool operator==(const FileState&) const = default;
    static FileState of(const std::filesystem::path& path);
};

std::ostream& operator<<(std::ostream& out, const FileState& state);

}  // namespace roomtrace::test
