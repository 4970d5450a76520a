#include "EventStore.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>

#include "JsonText.hpp"
#include "StoreFileCheck.hpp"
#include "Text.hpp"
#include "UniqueFd.hpp"

namespace roomtrace {

namespace {

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS events (id INTEGER PRIMARY KEY, t REAL NOT NULL, source TEXT NOT NULL, "
    "kind TEXT NOT NULL, fields TEXT NOT NULL, seq INTEGER NOT NULL DEFAULT 0, "
    "UNIQUE (t, source, kind, fields, seq));"
    "CREATE INDEX IF NOT EXISTS events_t ON events (t);";

constexpr const char* kMigrateMilliseconds =
    "BEGIN IMMEDIATE;"
    "UPDATE OR IGNORE events SET t = ROUND(t * 1000) / 1000;"
    "DELETE FROM events WHERE t != ROUND(t * 1000) / 1000;"
    "INSERT OR REPLACE INTO meta (key, value) VALUES ('time_ms', '1');"
    "COMMIT;";

// Indexes that stores of every age get at a read-write open, beside the schema's own: what a refresh asks
// of one source (its newest time, its events of a day) is answered from that source's rows alone, never
// by walking the others' rows of the shared time index.
constexpr const char* kLookupIndexes = "CREATE INDEX IF NOT EXISTS events_source_t ON events (source, t);";

// The number of rows, kept so that reading it does not walk a table that grows without end: "rows" rows
// had ids up to "lastId". Rows are only ever added, and a new row's id is above every id before it, so the
// rows since are those with a larger id, found through the table's own key.
constexpr const char* kCountKey = "count:events";

constexpr const char* kSelectEvents =
    "SELECT t, source, kind, fields, seq FROM events WHERE t >= ? AND t <= ?";

// Several processes write the one store file (the application, its recorder, the tool): a write that
// meets another's short transaction waits for it instead of failing at once.
constexpr int kBusyTimeoutMs = 5000;

std::int64_t readInteger(const std::optional<std::string>& text) {
    if (!text) return 0;
    std::int64_t value = 0;
    auto [ptr, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (ec != std::errc() || ptr != text->data() + text->size()) return 0;
    return value;
}

// A stored version that is a whole positive number beyond the 64-bit range: written by a far newer
// build, never a value to read as 0 and overwrite.
bool tooLargeVersion(const std::optional<std::string>& text) {
    if (!text || text->empty()) return false;
    std::int64_t value = 0;
    auto [ptr, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
    return ec == std::errc::result_out_of_range && ptr == text->data() + text->size() && text->front() != '-';
}

// SQLite reads some names specially: "" is a temporary database, ":memory:" one in memory, and
// "file:..." a URI with options. A relative path is given with "./" in front, so that every path names
// the file it spells.
std::string plainFileName(const std::string& path) {
    if (path.empty() || path.front() == '/') return path;
    return "./" + path;
}

constexpr const char* kEmptyPath = "no file name given";

using StoreFileCheck::kApplicationId;

// The write-ahead log is cut back to this size whenever it starts over, so that one large transaction or
// a reader that held it long leaves no file of its size behind.
constexpr std::int64_t kJournalSizeLimit = 64 << 20;

}  // namespace

namespace detail {

// A descriptor that only names a file (O_PATH). Closing a descriptor that was opened for reading or
// writing would drop every POSIX lock this process holds on the file, SQLite's own locks of any open
// connection among them; closing one of these drops nothing.
using PathDescriptor = UniqueFd;

constexpr mode_t kStoreMode = 0600;

// Sets the mode of the very file the descriptor names, never of what a name points at by then.
void setMode(const PathDescriptor& file) {
    ::chmod(("/proc/self/fd/" + std::to_string(file.get())).c_str(), kStoreMode);
}

// The store file as found before SQLite opens it.
struct StoreFile {
    PathDescriptor file;
    dev_t device = 0;
    ino_t inode = 0;
    bool made = false;  // made here, private from the start
    bool link = false;  // the name is a symbolic link
};

}  // namespace detail

namespace {

using detail::kStoreMode;
using detail::PathDescriptor;
using detail::setMode;
using detail::StoreFile;

EventStore::StoreError linkedElsewhere(const std::string& path) {
    return EventStore::StoreError::open(path + " is a link to a file that is not an event store");
}

EventStore::StoreError cannotOpen(const std::string& path, int code = errno) {
    return EventStore::StoreError::open(Error::fromErrno(path, code).message());
}

EventStore::StoreError foreignDatabase(const std::string& path) {
    return EventStore::StoreError::open(
        path + " is another program's database, not an event store; it was left as it was");
}

// The name SQLite opens the file by, with every link on the way followed: the journals it reads and makes
// lie beside that file.
std::string resolvedName(const std::string& path) {
    std::error_code error;
    auto real = std::filesystem::canonical(path, error);
    return error ? path : real.string();
}

std::string journalFolder(const std::string& path) {
    return std::filesystem::path(resolvedName(path)).parent_path().string();
}

// Finds the store file, so that its mode is changed on the file itself: never through a name that a link
// or another program may point elsewhere, and never on a file that is not a store. A new file is made here,
// private whatever the umask. A link to nothing or to an empty file is refused, since SQLite would make a
// store of whatever it names; so is what is no file at all (a FIFO would block every read for good). A name
// that cannot be looked at or made is refused with the reason the system gives for it (a folder missing
// or not writable, a file on the way, a folder where the file should be).
StoreFile findStoreFile(const std::string& path) {
    StoreFile found;
    struct stat st {};
    if (const UniqueFd made(
            ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kStoreMode));
        made) {
        // A file that did not exist a moment ago: no connection holds a lock on it to lose here.
        ::fchmod(made.get(), kStoreMode);
        found.made = true;
    } else if (errno != EEXIST) {
        throw cannotOpen(path);
    }
    if (::lstat(path.c_str(), &st) != 0) throw cannotOpen(path);
    found.link = S_ISLNK(st.st_mode);
    found.file = PathDescriptor(::open(path.c_str(), O_PATH | O_CLOEXEC));
    if (!found.file) {
        if (found.link && errno == ENOENT) throw linkedElsewhere(path);
        throw cannotOpen(path);
    }
    if (::fstat(found.file.get(), &st) != 0) throw cannotOpen(path);
    if (S_ISDIR(st.st_mode)) throw cannotOpen(path, EISDIR);
    if (!S_ISREG(st.st_mode)) throw EventStore::StoreError::open(path + " is not a regular file");
    if (found.link && st.st_size == 0) throw linkedElsewhere(path);
    found.device = st.st_dev;
    found.inode = st.st_ino;
    return found;
}

// SQLite would write its journal through a link into whatever file it names, so a link there is refused.
void refuseLinkedCompanion(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        throw EventStore::StoreError::open(path + " is a link, not the store's own file");
}

// The write-ahead log and shared-memory files beside the store, when they exist: private.
void protectCompanion(const std::string& path) {
    refuseLinkedCompanion(path);
    struct stat st {};
    PathDescriptor file(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (file && ::fstat(file.get(), &st) == 0 && S_ISREG(st.st_mode)) setMode(file);
}

// SQLite opens a file it may not write read-only without a word; a store that cannot be written is one
// that cannot be opened for recording, and says why.
std::string readOnlyReason(const std::string& path) {
    if (::access(path.c_str(), W_OK) != 0) return Error::fromErrno(path).message();
    return path + ": " + sqlite3_errstr(SQLITE_READONLY);
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// A store is written through its write-ahead log and that log's index beside it: where they do not exist
// yet, the folder must take new files.
void refuseUnwritable(const std::string& path) {
    if (::access(path.c_str(), W_OK) != 0) throw cannotOpen(path);
    const std::string folder = journalFolder(path);
    const std::string real = resolvedName(path);
    if ((!exists(real + "-wal") || !exists(real + "-shm")) && ::access(folder.c_str(), W_OK) != 0)
        throw cannotOpen(folder);
}

// Why SQLite could not open or first read the store: the file or a journal beside it that this process
// may not read, or the folder it may not make a journal in; else SQLite's own words, after the path.
std::string cannotOpenReason(const std::string& path, const std::string& message) {
    const std::string real = resolvedName(path);
    for (const auto& name : {path, real + "-wal", real + "-shm"})
        if (exists(name) && ::access(name.c_str(), R_OK) != 0) return Error::fromErrno(name).message();
    const std::string folder = journalFolder(path);
    if (::access(folder.c_str(), W_OK) != 0) return Error::fromErrno(folder).message();
    return path + ": " + message;
}

// One use of a kept statement: reset, its bindings cleared, when the use ends however it ends, so that
// it holds no lock and points at no caller's text between uses.
struct Use {
    sqlite3_stmt* stmt;
    ~Use() {
        sqlite3_reset(stmt);  // repeats the last step's error, which the use has already handled
        sqlite3_clear_bindings(stmt);
    }
};

constexpr const char* kInsertEvent =
    "INSERT OR IGNORE INTO events (t, source, kind, fields, seq) VALUES (?, ?, ?, ?, ?)";
// Identical events stored so far, through the unique index that leads with these four columns.
constexpr const char* kCountTwins =
    "SELECT COUNT(*) FROM events WHERE t = ? AND source = ? AND kind = ? AND fields = ?";

// Distinct statements kept at most; past that a statement is prepared for its one use.
constexpr std::size_t kKeptStatements = 32;

std::string columnText(sqlite3_stmt* stmt, int column) {
    auto text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
    return text ? std::string(text, sqlite3_column_bytes(stmt, column)) : std::string();
}

// The text must stay alive until the statement has been stepped.
void bindText(sqlite3_stmt* stmt, int index, std::string_view text) {
    sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
}

}  // namespace

EventStore::StoreError EventStore::StoreError::open(const std::string& message) {
    return StoreError(Kind::open, "cannot open store: " + message);
}

EventStore::StoreError EventStore::StoreError::sql(const std::string& message) {
    return StoreError(Kind::sql, "store error: " + message);
}

EventStore::StoreError EventStore::StoreError::newerSchema(std::int64_t found, std::int64_t supported,
                                                           std::optional<std::string> foundText) {
    return StoreError(Kind::newerSchema,
                      "store was written by a newer version (schema " +
                          foundText.value_or(std::to_string(found)) + ", this build reads " +
                          std::to_string(supported) + ")",
                      found, supported);
}

EventStore::EventStore(const std::string& path, bool readOnly) {
    if (path.empty()) throw StoreError::open(kEmptyPath);
    const std::string fileName = plainFileName(path);
    if (readOnly) {
        openReadOnly(fileName);
        return;
    }
    const StoreFile file = findStoreFile(fileName);
    refuseUnwritable(fileName);
    // SQLite hands out a connection even when it fails to open; the owner closes it either way, and also
    // when this constructor fails further on.
    sqlite3* raw = nullptr;
    const int opened = sqlite3_open_v2(
        fileName.c_str(), &raw, SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    db_.reset(raw);
    if (opened != SQLITE_OK)
        throw StoreError::open(cannotOpenReason(fileName, db() ? sqlite3_errmsg(db()) : "unknown"));
    // Before the first read: the statements below read the file, and another connection may hold a lock on
    // it for a moment (recovering the log a killed writer left); they wait for it as every later statement
    // does.
    sqlite3_busy_timeout(db(), kBusyTimeoutMs);
    if (sqlite3_db_readonly(db(), "main") == 1) throw StoreError::open(readOnlyReason(fileName));
    const StoreFileCheck::Kind kind = protectStoreFile(fileName, file);
    const bool fresh = kind == StoreFileCheck::Kind::fresh;
    // A new store carries the mark in the file itself from its first page on, before any log exists
    // beside it.
    if (fresh) exec("PRAGMA application_id = " + std::to_string(kApplicationId));
    exec("PRAGMA journal_mode=WAL");
    for (auto suffix : {"-wal", "-shm"}) protectCompanion(fileName + suffix);
    exec("PRAGMA synchronous=NORMAL");
    exec("PRAGMA journal_size_limit = " + std::to_string(kJournalSizeLimit));
    // A store of ours made before there was a mark gets it now.
    if (kind == StoreFileCheck::Kind::unmarked)
        exec("PRAGMA application_id = " + std::to_string(kApplicationId));
    exec(kSchema);
    const bool migrated = !queryValue("SELECT value FROM meta WHERE key = 'time_ms'");
    if (migrated) exec(kMigrateMilliseconds);
    checkSchemaVersion();
    if (readInteger(queryValue("SELECT value FROM meta WHERE key = 'schema_version'")) !=
        Event::schemaVersion)
        exec("INSERT OR REPLACE INTO meta (key, value) VALUES ('schema_version', '" +
             std::to_string(Event::schemaVersion) + "')");
    addLookupIndexes(migrated);
    // A new store keeps its row total from its first row on, whichever program writes it.
    if (fresh)
        exec(std::string("INSERT OR IGNORE INTO meta (key, value) VALUES ('") + kCountKey +
             "', '{\"rows\":0,\"lastId\":0}')");
}

void EventStore::openReadOnly(const std::string& fileName) {
    struct stat st {};
    if (::stat(fileName.c_str(), &st) != 0) throw cannotOpen(fileName);
    if (S_ISDIR(st.st_mode)) throw cannotOpen(fileName, EISDIR);
    if (!S_ISREG(st.st_mode)) throw StoreError::open(fileName + " is not a regular file");
    if (StoreFileCheck::inspect(resolvedName(fileName)).kind == StoreFileCheck::Kind::foreign)
        throw foreignDatabase(fileName);
    // A store that no program has open is read as the file holds it, without the log's index that SQLite
    // would otherwise make beside it: a store in a folder this process may not write, or one of another
    // user's, is read all the same. One that a program has open, or that a killed writer left a log beside,
    // is read through that log, as its writers see it.
    const std::string real = resolvedName(fileName);
    const bool alone = !exists(real + "-wal") && !exists(real + "-shm");
    sqlite3* raw = nullptr;
    const int opened = sqlite3_open_v2(
        alone ? StoreFileCheck::fileUri(fileName).c_str() : fileName.c_str(), &raw,
        SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_READONLY | (alone ? SQLITE_OPEN_URI : 0), nullptr);
    db_.reset(raw);
    if (opened != SQLITE_OK)
        throw StoreError::open(cannotOpenReason(fileName, db() ? sqlite3_errmsg(db()) : "unknown"));
    sqlite3_busy_timeout(db(), kBusyTimeoutMs);
    try {
        checkSchemaVersion();
    } catch (const StoreError& error) {
        const int code = sqlite3_errcode(db()) & 0xff;
        if (code == SQLITE_CANTOPEN || code == SQLITE_READONLY)
            throw StoreError::open(cannotOpenReason(fileName, sqlite3_errmsg(db())));
        throw;
    }
}

void EventStore::addLookupIndexes(bool migrated) {
    exec(kLookupIndexes);
    // The migration removes rows: a total kept before it no longer holds.
    if (migrated) exec(std::string("DELETE FROM meta WHERE key = '") + kCountKey + "'");
}

StoreFileCheck::Kind EventStore::protectStoreFile(const std::string& fileName, const StoreFile& file) {
    // The file SQLite opened is the one found: the name was not pointed elsewhere meanwhile.
    struct stat opened {};
    if (::stat(fileName.c_str(), &opened) != 0 || opened.st_dev != file.device || opened.st_ino != file.inode)
        throw StoreError::open(fileName + " was replaced while it was being opened");
    // Reading may open the journals: one that is a link is refused first.
    for (auto suffix : {"-wal", "-shm", "-journal"}) refuseLinkedCompanion(fileName + suffix);
    auto kind = StoreFileCheck::Kind::fresh;
    if (!file.made) {
        // Judged before SQLite reads the file (and recovers what lies beside it) and before any mode is
        // touched.
        try {
            kind = StoreFileCheck::inspect(resolvedName(fileName)).kind;
        } catch (const StoreError&) {
            if (file.link) throw linkedElsewhere(fileName);
            throw;
        }
        if (kind == StoreFileCheck::Kind::foreign)
            throw file.link ? linkedElsewhere(fileName) : foreignDatabase(fileName);
    }
    for (auto suffix : {"-wal", "-shm"}) protectCompanion(fileName + suffix);
    if (!file.made) setMode(file.file);
    return kind;
}

EventStore::~EventStore() {
    if (checkpointer_) {
        sqlite3_wal_hook(db(), nullptr, nullptr);
        checkpointer_.reset();
    }
    // The kept statements, then the connection, go with their owners.
}

namespace detail {
void CloseConnection::operator()(sqlite3* db) const { sqlite3_close(db); }
void FinalizeStatement::operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
}  // namespace detail

detail::Statement EventStore::prepare(const std::string& sql, unsigned flags) {
    sqlite3_stmt* raw = nullptr;
    const int prepared = sqlite3_prepare_v3(db(), sql.c_str(), -1, flags, &raw, nullptr);
    detail::Statement statement(raw);
    if (prepared != SQLITE_OK) throw StoreError::sql(sqlite3_errmsg(db()));
    return statement;
}

sqlite3_stmt* EventStore::prepared(const std::string& sql) {
    if (auto kept = prepared_.find(sql); kept != prepared_.end()) return kept->second.get();
    if (prepared_.size() >= kKeptStatements) prepared_.erase(prepared_.begin());
    return prepared_.emplace(sql, prepare(sql, SQLITE_PREPARE_PERSISTENT)).first->second.get();
}

void EventStore::checkSchemaVersion() {
    auto text = queryValue("SELECT value FROM meta WHERE key = 'schema_version'");
    if (tooLargeVersion(text)) {
        auto digits = text->substr(std::min(text->find_first_not_of('0'), text->size() - 1));
        throw StoreError::newerSchema(INT64_MAX, Event::schemaVersion, digits);
    }
    if (auto version = readInteger(text); version > Event::schemaVersion)
        throw StoreError::newerSchema(version, Event::schemaVersion);
}

void EventStore::exec(const std::string& script) {
    char* message = nullptr;
    if (sqlite3_exec(db(), script.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
        std::string text = message ? message : sqlite3_errmsg(db());
        sqlite3_free(message);
        throw StoreError::sql(text);
    }
}

std::optional<std::string> EventStore::queryValue(const std::string& sql) {
    detail::Statement st = prepare(sql, 0);
    if (sqlite3_step(st.get()) != SQLITE_ROW || sqlite3_column_type(st.get(), 0) == SQLITE_NULL)
        return std::nullopt;
    return columnText(st.get(), 0);
}

std::size_t EventStore::insert(const std::vector<Event>& events) {
    std::size_t index = 0;
    return insert([&]() -> const Event* { return index < events.size() ? &events[index++] : nullptr; });
}

template <typename Fill>
std::size_t EventStore::insertRows(const MetaValues& meta, Fill fill) {
    std::lock_guard guard(lock_);
    exec("BEGIN IMMEDIATE");
    std::size_t added = 0;
    try {
        {
            Use st{prepared(kInsertEvent)};
            auto store = [&] {
                if (sqlite3_step(st.stmt) != SQLITE_DONE) throw StoreError::sql(sqlite3_errmsg(db()));
                added += static_cast<std::size_t>(sqlite3_changes(db()));
                sqlite3_reset(st.stmt);
            };
            fill(st.stmt, store);
        }
        if (added > 0) keepCount();
        if (meta)
            for (const auto& [key, value] : meta()) setMetaLocked(key, value);
        if (sqlite3_exec(db(), "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
            throw StoreError::sql(sqlite3_errmsg(db()));
    } catch (...) {
        // The error's text is taken before this; the rollback's own failure changes nothing.
        sqlite3_exec(db(), "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
    return added;
}

std::size_t EventStore::insert(const std::function<const Event*()>& next) {
    return insertRows(nullptr, [&](sqlite3_stmt* stmt, const auto& store) {
        std::string fieldsText, kindText;
        while (const Event* next_ = next()) {
            const Event& event = *next_;
            sqlite3_bind_double(stmt, 1, event.time);
            bindText(stmt, 2, sourceTag(event.source));
            // Only valid text is stored, so that what is read back is what was written.
            if (isValidUtf8(event.kind)) {
                bindText(stmt, 3, event.kind);
            } else {
                kindText = sanitizeUtf8(event.kind);
                bindText(stmt, 3, kindText);
            }
            fieldsText = encode(event.fields);
            bindText(stmt, 4, fieldsText);
            sqlite3_bind_int64(stmt, 5, event.seq);
            store();
        }
    });
}

std::size_t EventStore::insert(const std::function<const RowBatch*()>& next, const MetaValues& meta) {
    return insertRows(meta, [&](sqlite3_stmt* stmt, const auto& store) {
        detail::Statement twins;  // prepared for the first row that needs it
        while (const RowBatch* batch = next()) {
            bindText(stmt, 2, sourceTag(batch->source));
            const char* text = batch->text.data();
            for (const auto& row : batch->rows) {
                sqlite3_bind_double(stmt, 1, row.time);
                // A text too long for the store fails the batch rather than leaving the last row's value
                // bound.
                if (sqlite3_bind_text64(stmt, 3, text + row.kindAt, row.kindLength, SQLITE_STATIC,
                                        SQLITE_UTF8) ||
                    sqlite3_bind_text64(stmt, 4, text + row.fieldsAt, row.fieldsLength, SQLITE_STATIC,
                                        SQLITE_UTF8))
                    throw StoreError::sql(sqlite3_errmsg(db()));
                std::int64_t seq = row.seq;
                if (row.seqFromStore) {
                    if (!twins) twins = prepare(kCountTwins, 0);
                    seq = countTwins(twins.get(), batch->source, text + row.kindAt, row.kindLength,
                                     text + row.fieldsAt, row.fieldsLength, row.time);
                }
                sqlite3_bind_int64(stmt, 5, seq);
                store();
            }
        }
    });
}

std::int64_t EventStore::countTwins(sqlite3_stmt* stmt, Source source, const char* kind,
                                    std::size_t kindLength, const char* fields, std::size_t fieldsLength,
                                    double time) {
    sqlite3_reset(stmt);
    sqlite3_bind_double(stmt, 1, time);
    bindText(stmt, 2, sourceTag(source));
    if (sqlite3_bind_text64(stmt, 3, kind, kindLength, SQLITE_STATIC, SQLITE_UTF8) ||
        sqlite3_bind_text64(stmt, 4, fields, fieldsLength, SQLITE_STATIC, SQLITE_UTF8) ||
        sqlite3_step(stmt) != SQLITE_ROW)
        throw StoreError::sql(sqlite3_errmsg(db()));
    return sqlite3_column_int64(stmt, 0);
}

std::vector<Event> EventStore::eventsLocked(double from, double to, std::optional<Source> source,
                                            const std::set<std::string>& excludingKinds,
                                            std::vector<std::int64_t>* ids) {
    std::string sql = kSelectEvents;
    if (ids) sql.replace(sql.find(" FROM"), 0, ", id");
    if (source) sql += " AND source = ?";
    // Left out by SQLite itself, so their rows are never decoded: the routine kinds are most of a day.
    if (!excludingKinds.empty()) {
        sql += " AND kind NOT IN (?";
        for (std::size_t i = 1; i < excludingKinds.size(); ++i) sql += ", ?";
        sql += ")";
    }
    sql += " ORDER BY t, id";
    Use st{prepared(sql)};
    int index = 1;
    // Stored times are whole milliseconds; the bounds are too, so an event of the same millisecond as an
    // unrounded `to` (a read "up to now") is not left out.
    sqlite3_bind_double(st.stmt, index++, Event::ms(from));
    sqlite3_bind_double(st.stmt, index++, Event::ms(to));
    if (source) bindText(st.stmt, index++, sourceTag(*source));
    for (const auto& kind : excludingKinds) bindText(st.stmt, index++, kind);
    std::vector<Event> out;
    // A step that fails ends the reading; what was read so far is returned.
    while (sqlite3_step(st.stmt) == SQLITE_ROW) {
        auto tag = sourceFromTag(columnText(st.stmt, 1));
        if (!tag) continue;
        out.emplace_back(sqlite3_column_double(st.stmt, 0), *tag, columnText(st.stmt, 2),
                         decode(columnText(st.stmt, 3)), sqlite3_column_int64(st.stmt, 4));
        if (ids) ids->push_back(sqlite3_column_int64(st.stmt, 5));
    }
    return out;
}

std::vector<Event> EventStore::events(double from, double to, std::optional<Source> source) {
    std::lock_guard guard(lock_);
    return eventsLocked(from, to, source);
}

std::vector<Event> EventStore::events(double from, double to, const std::set<std::string>& excludingKinds) {
    std::lock_guard guard(lock_);
    return eventsLocked(from, to, std::nullopt, excludingKinds);
}

std::vector<Event> EventStore::events(double from, double to, const std::set<std::string>& excludingKinds,
                                      const std::vector<Source>& sources) {
    std::lock_guard guard(lock_);
    std::vector<Event> read;
    std::vector<std::int64_t> ids;
    for (Source source : sources) {
        auto some = eventsLocked(from, to, source, excludingKinds, &ids);
        read.insert(read.end(), std::make_move_iterator(some.begin()), std::make_move_iterator(some.end()));
    }
    // Back into the one order of all rows: by time, then as they were stored.
    std::vector<std::size_t> order(read.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return read[a].time != read[b].time ? read[a].time < read[b].time : ids[a] < ids[b];
    });
    std::vector<Event> out;
    out.reserve(read.size());
    for (std::size_t i : order) out.push_back(std::move(read[i]));
    return out;
}

std::optional<double> EventStore::latest(Source source) {
    std::lock_guard guard(lock_);
    Use st{prepared("SELECT MAX(t) FROM events WHERE source = ?")};
    bindText(st.stmt, 1, sourceTag(source));
    if (sqlite3_step(st.stmt) != SQLITE_ROW || sqlite3_column_type(st.stmt, 0) == SQLITE_NULL)
        return std::nullopt;
    return sqlite3_column_double(st.stmt, 0);
}

namespace {
struct KeptCount {
    std::int64_t rows = 0, lastId = 0;
};

std::optional<KeptCount> readKeptCount(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    auto json = nlohmann::json::parse(*text, nullptr, false);
    if (!json.is_object()) return std::nullopt;
    auto rows = json.find("rows"), lastId = json.find("lastId");
    if (rows == json.end() || lastId == json.end() || !rows->is_number_integer() ||
        !lastId->is_number_integer())
        return std::nullopt;
    KeptCount kept{rows->get<std::int64_t>(), lastId->get<std::int64_t>()};
    if (kept.rows < 0 || kept.lastId < kept.rows) return std::nullopt;
    return kept;
}

std::string keptCountText(const KeptCount& kept) {
    return "{\"rows\":" + std::to_string(kept.rows) + ",\"lastId\":" + std::to_string(kept.lastId) + "}";
}
}  // namespace

std::optional<std::string> EventStore::metaLocked(const std::string& key) {
    Use st{prepared("SELECT value FROM meta WHERE key = ?")};
    bindText(st.stmt, 1, key);
    if (sqlite3_step(st.stmt) != SQLITE_ROW || sqlite3_column_type(st.stmt, 0) == SQLITE_NULL)
        return std::nullopt;
    return columnText(st.stmt, 0);
}

void EventStore::setMetaLocked(const std::string& key, const std::string& value) {
    Use st{prepared("INSERT OR REPLACE INTO meta (key, value) VALUES (?, ?)")};
    bindText(st.stmt, 1, key);
    bindText(st.stmt, 2, value);
    if (sqlite3_step(st.stmt) != SQLITE_DONE) throw StoreError::sql(sqlite3_errmsg(db()));
}

std::pair<std::int64_t, std::int64_t> EventStore::rowsAfter(std::int64_t id) {
    Use st{prepared("SELECT COUNT(*), MAX(id) FROM events WHERE id > ?")};
    sqlite3_bind_int64(st.stmt, 1, id);
    if (sqlite3_step(st.stmt) != SQLITE_ROW) throw StoreError::sql(sqlite3_errmsg(db()));
    const std::int64_t rows = sqlite3_column_int64(st.stmt, 0);
    return {rows, rows > 0 ? sqlite3_column_int64(st.stmt, 1) : id};
}

void EventStore::keepCount() {
    auto kept = readKeptCount(metaLocked(kCountKey));
    if (!kept) return;  // made by the first count that finds none
    auto [rows, lastId] = rowsAfter(kept->lastId);
    if (rows == 0) return;
    setMetaLocked(kCountKey, keptCountText({kept->rows + rows, lastId}));
}

std::int64_t EventStore::count() {
    std::lock_guard guard(lock_);
    if (auto kept = readKeptCount(metaLocked(kCountKey))) return kept->rows + rowsAfter(kept->lastId).first;
    // The first count of a store walks it once; from then on the total is kept.
    auto [rows, lastId] = rowsAfter(0);
    try {
        setMetaLocked(kCountKey, keptCountText({rows, lastId}));
    } catch (const StoreError&) {
        // A store opened read-only, or busy: the total is kept by a later count.
    }
    return rows;
}

std::optional<std::string> EventStore::meta(const std::string& key) {
    std::lock_guard guard(lock_);
    return metaLocked(key);
}

void EventStore::setMeta(const std::string& key, const std::string& value) {
    std::lock_guard guard(lock_);
    setMetaLocked(key, value);
}

std::int64_t EventStore::schemaVersion() {
    std::lock_guard guard(lock_);
    try {
        auto text = queryValue("SELECT value FROM meta WHERE key = 'schema_version'");
        return tooLargeVersion(text) ? INT64_MAX : readInteger(text);
    } catch (const StoreError&) {
        return 0;  // an unreadable version counts as none, as documented
    }
}

void EventStore::appendField(std::string& out, std::string_view field) {
    JsonText::appendString(out, field, JsonText::Escapes::storedFields);
}

std::string EventStore::encode(const std::vector<std::string>& fields) {
    std::string out = "[";
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i) out += ',';
        appendField(out, fields[i]);
    }
    out += ']';
    return out;
}

namespace {
// The field lists the store writes itself: a compact array of ASCII strings with the simple escapes.
// Anything else (blanks, other values, \u escapes, bytes above 127) is left to the full JSON reader,
// so both give the same answer; this only saves a day's read most of its decoding time.
std::optional<std::vector<std::string>> decodePlain(std::string_view text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    auto next = [&]() -> int { return at < text.size() ? static_cast<unsigned char>(text[at++]) : -1; };
    if (next() != '[') return std::nullopt;
    if (at < text.size() && text[at] == ']') return ++at == text.size() ? std::optional(out) : std::nullopt;
    for (;;) {
        if (next() != '"') return std::nullopt;
        std::string item;
        for (int c = next();; c = next()) {
            if (c == '"') break;
            if (c < 0x20 || c > 0x7e) return std::nullopt;
            if (c != '\\') {
                item += static_cast<char>(c);
                continue;
            }
            switch (next()) {
                case '"':
                    item += '"';
                    break;
                case '\\':
                    item += '\\';
                    break;
                case '/':
                    item += '/';
                    break;
                case 'b':
                    item += '\b';
                    break;
                case 'f':
                    item += '\f';
                    break;
                case 'n':
                    item += '\n';
                    break;
                case 'r':
                    item += '\r';
                    break;
                case 't':
                    item += '\t';
                    break;
                default:
                    return std::nullopt;
            }
        }
        out.push_back(std::move(item));
        int c = next();
        if (c == ']') return at == text.size() ? std::optional(out) : std::nullopt;
        if (c != ',') return std::nullopt;
    }
}
}  // namespace

std::vector<std::string> EventStore::decode(const std::string& text) {
    if (auto plain = decodePlain(text)) return std::move(*plain);
    auto json = nlohmann::json::parse(text, nullptr, false);
    std::vector<std::string> out;
    if (!json.is_array()) return out;
    out.reserve(json.size());
    for (const auto& item : json) {
        if (!item.is_string()) return {};
        out.push_back(item.get<std::string>());
    }
    return out;
}

// Checkpoints of the write-ahead log on a thread and a connection of their own. A PASSIVE checkpoint
// copies what no reader still needs and waits for nobody; the log starts over at the next commit once
// all of it is in the file.
class EventStore::Checkpointer {
  public:
    // SQLite's own threshold for its automatic checkpoints, in pages of the log.
    static constexpr int threshold = 1000;
    // Where a writer of one large transaction after another waits for the log to start over (16 MB of
    // 4 KB pages).
    static constexpr int restartPages = 4 * threshold;

    static std::unique_ptr<Checkpointer> open(const char* path) {
        if (!path || !*path) return nullptr;
        // The store file and its log exist already; this connection creates nothing.
        sqlite3* raw = nullptr;
        const int opened = sqlite3_open_v2(path, &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
        detail::Connection db(raw);
        if (opened != SQLITE_OK) return nullptr;
        // A connection learns that the store keeps a log only when it first reads; until then a checkpoint
        // on it does nothing.
        if (sqlite3_exec(db.get(), "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr) !=
            SQLITE_OK)
            return nullptr;
        return std::unique_ptr<Checkpointer>(new Checkpointer(std::move(db)));
    }

    ~Checkpointer() {
        {
            std::lock_guard guard(lock_);
            ending_ = true;
        }
        wake_.notify_one();
        worker_.join();
    }

    // Called by SQLite after each commit of the store's connection, on the committing thread.
    static int committed(void* self, sqlite3*, const char*, int pages) {
        auto* checkpointer = static_cast<Checkpointer*>(self);
        checkpointer->logPages_ = pages;
        if (pages >= threshold) checkpointer->request();
        return SQLITE_OK;
    }

    // The pages in the log after the last commit.
    int logPages() const { return logPages_; }

    // Runs `checkpoint` once no checkpoint of this object's thread is under way, and before the next.
    template <typename Checkpoint>
    void alone(const Checkpoint& checkpoint) {
        std::lock_guard running(running_);
        checkpoint();
    }

  private:
    explicit Checkpointer(detail::Connection db) : db_(std::move(db)), worker_([this] { run(); }) {}

    void request() {
        {
            std::lock_guard guard(lock_);
            pending_ = true;
        }
        wake_.notify_one();
    }

    void run() {
        std::unique_lock guard(lock_);
        while (true) {
            wake_.wait(guard, [this] { return pending_ || ending_; });
            if (ending_) return;
            pending_ = false;
            guard.unlock();
            // A checkpoint that finds another one under way (the command-line tool's) is simply skipped:
            // the next commit over the threshold asks again.
            {
                std::lock_guard running(running_);
                sqlite3_wal_checkpoint_v2(db_.get(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
            }
            guard.lock();
        }
    }

    // Declared first, so that it closes after the worker has ended.
    detail::Connection db_;
    std::mutex lock_;
    std::mutex running_;  // held while a checkpoint runs on the thread
    std::condition_variable wake_;
    bool pending_ = false;
    bool ending_ = false;
    std::atomic<int> logPages_{0};
    std::thread worker_;
};

void EventStore::checkpoint(bool truncate) {
    std::lock_guard guard(lock_);
    // Without a checkpointer of its own, SQLite's automatic checkpoint at each commit has kept the log
    // below the threshold already. With one, the log is let grow to a few times the threshold, so that
    // the checkpoints in the background copy most of it while the writer goes on, and this one waits only
    // for the rest.
    if (!truncate && (!checkpointer_ || checkpointer_->logPages() < Checkpointer::restartPages)) return;
    // Busy (a reader of another program still in the log, a read-only store) leaves the log as it is.
    const auto run = [&] {
        sqlite3_wal_checkpoint_v2(db(), nullptr,
                                  truncate ? SQLITE_CHECKPOINT_TRUNCATE : SQLITE_CHECKPOINT_RESTART, nullptr,
                                  nullptr);
    };
    // A checkpoint finds another one under way busy at once, without waiting: the background one is let
    // finish first.
    if (checkpointer_)
        checkpointer_->alone(run);
    else
        run();
}

std::unique_ptr<EventStore> EventStore::openToRead(const std::string& path) {
    const std::string fileName = plainFileName(path);
    struct stat st {};
    if (!path.empty() && ::stat(fileName.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        const std::string real = resolvedName(fileName);
        bool writable = ::access(fileName.c_str(), W_OK) == 0;
        bool journals = true;
        for (auto suffix : {"-wal", "-shm"}) {
            if (!exists(real + suffix))
                journals = false;
            else if (::access((real + suffix).c_str(), W_OK) != 0)
                writable = false;
        }
        if (!journals && ::access(journalFolder(fileName).c_str(), W_OK) != 0) writable = false;
        if (!writable) return std::make_unique<EventStore>(path, true);
    }
    return std::make_unique<EventStore>(path);
}

void EventStore::checkpointInBackground() {
    std::lock_guard guard(lock_);
    if (checkpointer_) return;
    checkpointer_ = Checkpointer::open(sqlite3_db_filename(db(), "main"));
    // The hook takes the place of SQLite's automatic checkpoints on this connection.
    if (checkpointer_) sqlite3_wal_hook(db(), &Checkpointer::committed, checkpointer_.get());
}

}  // namespace roomtrace
