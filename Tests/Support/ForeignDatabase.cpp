/*
 * Makes SQLite files that a store should refuse to open, the message expected for each, and a
 * snapshot of a file with its side files. `foreignDatabases` pairs a description with a function
 * that makes the file at a given path, through `makeForeignDatabase` for cleanly closed files or
 * `makeInterruptedDatabase` for those left as a crash would leave them. `refusal` words the
 * expected error for a case, and `FileState::of` records what is on disk so that a change can be
 * noticed.
 */
#include "Support/ForeignDatabase.hpp"

#include <sqlite3.h>

#include <stdexcept>

#include "Support/TestEnv.hpp"

namespace roomtrace::test {

namespace fs = std::filesystem;

// Runs the script on one connection and throws if opening or any statement fails. The directory
// must exist, as SQLite does not create it.
void makeForeignDatabase(const fs::path& path, const std::string& sql) {
    sqlite3* db = nullptr;
    const int opened = sqlite3_open(path.c_str(), &db);
    char* error = nullptr;
    const int ran = opened == SQLITE_OK ? sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) : opened;
    // Copied before the two calls below, since SQLite owns both texts: one is freed, the other
    // goes with the connection.
    const std::string message = error ? error : sqlite3_errmsg(db);
    sqlite3_free(error);
    sqlite3_close(db);
    if (ran != SQLITE_OK) throw std::runtime_error("cannot make " + path.string() + ": " + message);
    // Sets a fixed mode, so that the result does not depend on the umask.
    fs::permissions(path, fs::perms(0644));
}

// Copies the files while the connection is still open. A normal close would fold the write-ahead
// log into the database or roll back the unfinished transaction, and the state wanted would be
// gone. `open` runs after `setup` and may leave its transaction open.
void makeInterruptedDatabase(const fs::path& path, const std::string& setup, const std::string& open) {
    // For "a.db" this is the directory "a.db.making" beside it, so SQLite never has the final path
    // open.
    const fs::path scratch = path.parent_path() / (path.filename().string() + ".making");
    fs::create_directories(scratch);
    const fs::path made = scratch / path.filename();
    sqlite3* db = nullptr;
    int ran = sqlite3_open(made.c_str(), &db);
    char* error = nullptr;
    if (ran == SQLITE_OK) ran = sqlite3_exec(db, setup.c_str(), nullptr, nullptr, &error);
    if (ran == SQLITE_OK && !open.empty()) ran = sqlite3_exec(db, open.c_str(), nullptr, nullptr, &error);
    std::string message = error ? error : sqlite3_errmsg(db);
    sqlite3_free(error);
    if (ran == SQLITE_OK) {
        // The empty suffix is the database itself. Which side file exists depends on the journal
        // mode; -shm is not copied, as SQLite rebuilds it from the log.
        for (auto suffix : {"", "-wal", "-journal"}) {
            const fs::path from = made.string() + suffix, to = path.string() + suffix;
            if (!fs::exists(from)) continue;
            fs::copy_file(from, to, fs::copy_options::overwrite_existing);
            fs::permissions(to, fs::perms(0644));
        }
    }
    sqlite3_close(db);
    fs::remove_all(scratch);
    // Thrown last, so that the scratch directory is gone when the SQL failed too.
    if (ran != SQLITE_OK) throw std::runtime_error("cannot make " + path.string() + ": " + message);
}

// Built once, on the first call; the files are made only when a case's function is called. A case
// without a third value has an empty `newerVersion`.
const std::vector<ForeignCase>& foreignDatabases() {
    const auto plain = [](std::string sql) {
        // Captures the text by value, because the function outlives this call.
        return [sql](const fs::path& path) { makeForeignDatabase(path, sql); };
    };
    // Shared by cases that each add a single difference to it.
    static const std::string ourTables =
        "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
        "CREATE TABLE events (id INTEGER PRIMARY KEY, t REAL NOT NULL, source TEXT NOT NULL, "
        "kind TEXT NOT NULL, fields TEXT NOT NULL, seq INTEGER NOT NULL DEFAULT 0);"
        "INSERT INTO meta VALUES ('schema_version', '1');";
    // 400 rows of 200 digits, about 80,000 bytes: many more pages than the two that the rollback
    // cases allow in the cache.
    static const std::string rows =
        "CREATE TABLE notes (text TEXT);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400) "
        "INSERT INTO notes SELECT printf('%0200d', i) FROM n;";
    // A store of ours as a newer version may leave it: rows between milliseconds and no migration marker,
    // another journal mode, or its changes only in its write-ahead log; an older build rounding, deleting
    // or switching anything there loses the newer one's data.
    static const std::string ourStore =
        "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
        "CREATE TABLE events (id INTEGER PRIMARY KEY, t REAL NOT NULL, source TEXT NOT NULL, "
        "kind TEXT NOT NULL, fields TEXT NOT NULL, seq INTEGER NOT NULL DEFAULT 0, "
        "UNIQUE (t, source, kind, fields, seq));"
        "CREATE INDEX events_t ON events (t);"
        "INSERT INTO events (t, source, kind, fields) VALUES (1.0004, 'hubtrail', 'A', '[]'), "
        "(1.0001, 'hubtrail', 'A', '[]');";
    static const std::vector<ForeignCase> cases = {
        {"tables of its own", plain("CREATE TABLE notes (text TEXT); INSERT INTO notes VALUES ('keep');")},
        {"tables named like ours with other columns",
         plain(
             "CREATE TABLE events (at TEXT, what TEXT); CREATE TABLE meta (k, v); INSERT INTO events VALUES "
             "(1, 2);")},
        {"ours and one more", plain(ourTables + "CREATE TABLE notes (text TEXT);")},
        {"a view", plain(ourTables + "CREATE VIEW recent AS SELECT * FROM events;")},
        {"marked as another program's", plain(ourTables + "PRAGMA application_id = 42;")},
        {"ours with a version in the header", plain(ourTables + "PRAGMA user_version = 3;")},
        {"ours without a schema version", plain(ourTables + "DELETE FROM meta;")},
        {"a key/value table named meta alone",
         plain("CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL); INSERT INTO meta VALUES ('a', "
               "'b');")},
        {"a version in the header and no table yet", plain("PRAGMA user_version = 7;")},
        {"vacuumed with another page size", plain("PRAGMA page_size = 1024; VACUUM;")},
        {"in write-ahead-log mode", plain("PRAGMA journal_mode=WAL; CREATE TABLE notes (text TEXT);")},
        {"with commits only in its write-ahead log",
         [](const fs::path& path) {
             // With automatic checkpoints off and the copy taken before the close, nothing moves
             // the rows from the log into the database file.
             makeInterruptedDatabase(path, "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; " + rows);
         }},
        {"with a hot rollback journal",
         [](const fs::path& path) {
             // The tiny cache forces changed pages into the database file before any commit, so
             // the journal holds the originals needed to undo them. With a cache large enough for
             // the whole update, the file would still be unchanged.
             makeInterruptedDatabase(
                 path, rows, "PRAGMA cache_size = 2; BEGIN; UPDATE notes SET text = 'changed' || text;");
         }},
        {"with a hot rollback journal beside an empty file",
         [](const fs::path& path) {
             makeInterruptedDatabase(
                 path, rows, "PRAGMA cache_size = 2; BEGIN; UPDATE notes SET text = 'changed' || text;");
             // Emptied after the copy, so the journal keeps its content beside a database of 0
             // bytes.
             fs::resize_file(path, 0);
         }},
        {"ours with a column of its own",
         plain("CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
               "CREATE TABLE events (id INTEGER PRIMARY KEY, t REAL NOT NULL, source TEXT NOT NULL, "
               "kind TEXT NOT NULL, fields TEXT NOT NULL, seq INTEGER NOT NULL DEFAULT 0, owner TEXT);"
               "INSERT INTO meta VALUES ('schema_version', '1');")},
        {"a store of ours of schema 2",
         plain("PRAGMA application_id = 1400137591;" + ourStore +
               "INSERT INTO meta VALUES ('schema_version', '2');"),
         "2"},
        {"a store of ours of schema 99 with its changes in its write-ahead log",
         [](const fs::path& path) {
             makeInterruptedDatabase(path, "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; " +
                                               ourStore +
                                               "INSERT INTO meta VALUES ('schema_version', '99');");
         },
         "99"},
    };
    return cases;
}

std::string refusal(const ForeignCase& c, const fs::path& path) {
    // A version such as "2" selects the newer-version message; an empty one means the file counts
    // as another program's.
    if (!c.newerVersion.empty())
        return "store was written by a newer version (schema " + c.newerVersion +
               ", this build reads 1): " + path.string();
    return "cannot open store: " + path.string() +
           " is another program's database, not an event store; it was left as it was";
}

// Bytes and modes of the log and journal are read only if those files exist. For -shm just its
// presence is kept, since even readers may change its content.
FileState FileState::of(const fs::path& path) {
    FileState state;
    state.bytes = readFile(path);
    state.mode = fileMode(path);
    state.wal = fs::exists(path.string() + "-wal");
    state.shm = fs::exists(path.string() + "-shm");
    state.journal = fs::exists(path.string() + "-journal");
    if (state.wal) {
        state.walBytes = readFile(path.string() + "-wal");
        state.walMode = fileMode(path.string() + "-wal");
    }
    if (state.journal) {
        state.journalBytes = readFile(path.string() + "-journal");
        state.journalMode = fileMode(path.string() + "-journal");
    }
    return state;
}

// Prints sizes, not contents, so states differing only in their bytes look alike. The mode is in
// octal, 0644 as 644, and the stream is then set back to decimal for whatever follows.
std::ostream& operator<<(std::ostream& out, const FileState& state) {
    return out << state.bytes.size() << " bytes, mode " << std::oct << state.mode << std::dec
               << (state.wal ? ", -wal of " + std::to_string(state.walBytes.size()) + " bytes" : "")
               << (state.shm ? ", -shm" : "")
               << (state.journal ? ", -journal of " + std::to_string(state.journalBytes.size()) + " bytes"
                                 : "");
}

}  // namespace roomtrace::test
