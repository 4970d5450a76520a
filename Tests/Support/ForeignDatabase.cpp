#include "Support/ForeignDatabase.hpp"

#include <sqlite3.h>

#include <stdexcept>

#include "Support/TestEnv.hpp"

namespace roomtrace::test {

namespace fs = std::filesystem;

void makeForeignDatabase(const fs::path& path, const std::string& sql) {
    sqlite3* db = nullptr;
    const int opened = sqlite3_open(path.c_str(), &db);
    char* error = nullptr;
    const int ran = opened == SQLITE_OK ? sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) : opened;
    const std::string message = error ? error : sqlite3_errmsg(db);
    sqlite3_free(error);
    sqlite3_close(db);
    if (ran != SQLITE_OK) throw std::runtime_error("cannot make " + path.string() + ": " + message);
    fs::permissions(path, fs::perms(0644));
}

FileState FileState::of(const fs::path& path) {
    FileState state;
    state.bytes = readFile(path);
    state.mode = fileMode(path);
    state.wal = fs::exists(path.string() + "-wal");
    state.shm = fs::exists(path.string() + "-shm");
    state.journal = fs::exists(path.string() + "-journal");
    return state;
}

std::ostream& operator<<(std::ostream& out, const FileState& state) {
    return out << state.bytes.size() << " bytes, mode " << std::oct << state.mode << std::dec
               << (state.wal ? ", -wal" : "") << (state.shm ? ", -shm" : "")
               << (state.journal ? ", -journal" : "");
}

}  // namespace roomtrace::test
