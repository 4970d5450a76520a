#include "EventStore.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <utility>

#include "FieldCodec.hpp"
#include "StoreCheckpointer.hpp"
#include "StoreFileCheck.hpp"
#include "StoreFileGuard.hpp"
#include "Text.hpp"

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

constexpr const char* kSelectEvents =
    "SELECT t, source, kind, fields, seq FROM events WHERE t >= ? AND t <= ?";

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

constexpr const char* kEmptyPath = "no file name given";

using StoreFileCheck::kApplicationId;

// The write-ahead log is cut back to this size whenever it starts over, so that one large transaction or
// a reader that held it long leaves no file of its size behind.
constexpr std::int64_t kJournalSizeLimit = 64 << 20;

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

// Rows inserted between two looks at the pages a long insert has written.
constexpr std::size_t kRowsBetweenLooks = 512;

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

EventStore::StoreError EventStore::StoreError::sql(sqlite3* db) {
    std::string text = sqlite3_errmsg(db);
    if ((sqlite3_extended_errcode(db) & 0xff) == SQLITE_IOERR)
        if (const int cause = sqlite3_system_errno(db); cause > 0)
            text += std::string(" (") + std::strerror(cause) + ")";
    return sql(text);
}

EventStore::StoreError EventStore::StoreError::newerSchema(std::int64_t found, std::int64_t supported,
                                                           std::optional<std::string> foundText,
                                                           const std::string& path) {
    return StoreError(Kind::newerSchema,
                      "store was written by a newer version (schema " +
                          foundText.value_or(std::to_string(found)) + ", this build reads " +
                          std::to_string(supported) + ")" + (path.empty() ? "" : ": " + path),
                      found, supported);
}

EventStore::EventStore(const std::string& path, bool readOnly, std::chrono::milliseconds busyWait) {
    if (path.empty()) throw StoreError::open(kEmptyPath);
    const std::string fileName = StoreFileGuard::plainFileName(path);
    if (readOnly) {
        openReadOnly(fileName, busyWait);
        return;
    }
    const StoreFileGuard::StoreFile file = StoreFileGuard::find(fileName);
    StoreFileGuard::refuseUnwritable(fileName);
    // SQLite hands out a connection even when it fails to open; the owner closes it either way, and also
    // when this constructor fails further on.
    sqlite3* raw = nullptr;
    const int opened = sqlite3_open_v2(
        fileName.c_str(), &raw, SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    db_.reset(raw);
    if (opened != SQLITE_OK)
        throw StoreError::open(
            StoreFileGuard::cannotOpenReason(fileName, db() ? sqlite3_errmsg(db()) : "unknown"));
    // Before the first read: the statements below read the file, and another connection may hold a lock on
    // it for a moment (recovering the log a killed writer left); they wait for it as every later statement
    // does.
    sqlite3_busy_timeout(db(), static_cast<int>(busyWait.count()));
    if (sqlite3_db_readonly(db(), "main") == 1)
        throw StoreError::open(StoreFileGuard::readOnlyReason(fileName));
    const StoreFileCheck::Kind kind = StoreFileGuard::protect(fileName, file);
    const bool fresh = kind == StoreFileCheck::Kind::fresh;
    // A new store carries the mark in the file itself from its first page on, before any log exists
    // beside it.
    if (fresh) exec("PRAGMA application_id = " + std::to_string(kApplicationId));
    exec("PRAGMA journal_mode=WAL");
    StoreFileGuard::protectCompanions(fileName);
    exec("PRAGMA synchronous=NORMAL");
    exec("PRAGMA journal_size_limit = " + std::to_string(kJournalSizeLimit));
    // A store of ours made before there was a mark gets it now.
    if (kind == StoreFileCheck::Kind::unmarked)
        exec("PRAGMA application_id = " + std::to_string(kApplicationId));
    exec(kSchema);
    const bool migrated = !queryValue("SELECT value FROM meta WHERE key = 'time_ms'");
    if (migrated) exec(kMigrateMilliseconds);
    checkSchemaVersion(fileName);
    if (readInteger(queryValue("SELECT value FROM meta WHERE key = 'schema_version'")) !=
        Event::schemaVersion)
        exec("INSERT OR REPLACE INTO meta (key, value) VALUES ('schema_version', '" +
             std::to_string(Event::schemaVersion) + "')");
    addLookupIndexes(migrated);
    // A new store keeps its row total from its first row on, whichever program writes it.
    if (fresh)
        exec(std::string("INSERT OR IGNORE INTO meta (key, value) VALUES ('") + KeptRowCount::key + "', '" +
             KeptRowCount{}.text() + "')");
}

void EventStore::openReadOnly(const std::string& fileName, std::chrono::milliseconds busyWait) {
    // A store that no program has open is read as the file holds it, without the log's index that SQLite
    // would otherwise make beside it: a store in a folder this process may not write, or one of another
    // user's, is read all the same. One that a program has open, or that a killed writer left a log beside,
    // is read through that log, as its writers see it.
    const bool alone = StoreFileGuard::checkToRead(fileName);
    sqlite3* raw = nullptr;
    const int opened = sqlite3_open_v2(
        alone ? StoreFileCheck::fileUri(fileName).c_str() : fileName.c_str(), &raw,
        SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_READONLY | (alone ? SQLITE_OPEN_URI : 0), nullptr);
    db_.reset(raw);
    if (opened != SQLITE_OK)
        throw StoreError::open(
            StoreFileGuard::cannotOpenReason(fileName, db() ? sqlite3_errmsg(db()) : "unknown"));
    sqlite3_busy_timeout(db(), static_cast<int>(busyWait.count()));
    try {
        checkSchemaVersion(fileName);
    } catch (const StoreError& error) {
        const int code = sqlite3_errcode(db()) & 0xff;
        if (code == SQLITE_CANTOPEN || code == SQLITE_READONLY)
            throw StoreError::open(StoreFileGuard::cannotOpenReason(fileName, sqlite3_errmsg(db())));
        throw;
    }
}

void EventStore::addLookupIndexes(bool migrated) {
    exec(kLookupIndexes);
    // The migration removes rows: a total kept before it no longer holds.
    if (migrated) exec(std::string("DELETE FROM meta WHERE key = '") + KeptRowCount::key + "'");
}

// The checkpointer, the kept statements, then the connection, go with their owners, in that order.
EventStore::~EventStore() = default;

namespace detail {
void CloseConnection::operator()(sqlite3* db) const { sqlite3_close(db); }
void FinalizeStatement::operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
}  // namespace detail

detail::Statement EventStore::prepare(const std::string& sql, unsigned flags) {
    sqlite3_stmt* raw = nullptr;
    const int prepared = sqlite3_prepare_v3(db(), sql.c_str(), -1, flags, &raw, nullptr);
    detail::Statement statement(raw);
    if (prepared != SQLITE_OK) throw StoreError::sql(db());
    return statement;
}

sqlite3_stmt* EventStore::prepared(const std::string& sql) {
    if (auto kept = prepared_.find(sql); kept != prepared_.end()) return kept->second.get();
    if (prepared_.size() >= kKeptStatements) prepared_.erase(prepared_.begin());
    return prepared_.emplace(sql, prepare(sql, SQLITE_PREPARE_PERSISTENT)).first->second.get();
}

void EventStore::checkSchemaVersion(const std::string& path) {
    refuseNewer(queryValue("SELECT value FROM meta WHERE key = 'schema_version'"), path);
}

void EventStore::refuseNewer(const std::optional<std::string>& text, const std::string& path) {
    if (tooLargeVersion(text)) {
        auto digits = text->substr(std::min(text->find_first_not_of('0'), text->size() - 1));
        throw StoreError::newerSchema(INT64_MAX, Event::schemaVersion, digits, path);
    }
    if (auto version = readInteger(text); version > Event::schemaVersion)
        throw StoreError::newerSchema(version, Event::schemaVersion, std::nullopt, path);
}

void EventStore::exec(const std::string& script) {
    // sqlite3_exec's own message is a copy of the connection's.
    if (sqlite3_exec(db(), script.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
        throw StoreError::sql(db());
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
            std::int64_t pieceFrom = inPieces_ ? pagesWritten() : 0;
            std::size_t rowsInPiece = 0, addedBefore = 0;
            auto store = [&] {
                if (sqlite3_step(st.stmt) != SQLITE_DONE) throw StoreError::sql(db());
                added += static_cast<std::size_t>(sqlite3_changes(db()));
                sqlite3_reset(st.stmt);
                // Looked at now and then: the count of pages is a walk over the connection's files.
                if (!inPieces_ || ++rowsInPiece % kRowsBetweenLooks != 0 ||
                    pagesWritten() - pieceFrom < StoreCheckpointer::threshold)
                    return;
                if (added > addedBefore) keepCount();
                addedBefore = added;
                exec("COMMIT");
                checkpointLocked(false);
                exec("BEGIN IMMEDIATE");
                pieceFrom = pagesWritten();
            };
            fill(st.stmt, store);
        }
        if (added > 0) keepCount();
        if (meta)
            for (const auto& [key, value] : meta()) setMetaLocked(key, value);
        if (sqlite3_exec(db(), "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) throw StoreError::sql(db());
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
            fieldsText = FieldCodec::encode(event.fields);
            bindText(stmt, 4, fieldsText);
            sqlite3_bind_int64(stmt, 5, event.seq);
            store();
        }
    });
}

std::size_t EventStore::insert(const std::function<const RowBatch*()>& next, const MetaValues& meta) {
    return insertRows(meta, [&](sqlite3_stmt* stmt, const auto& store) {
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
                    throw StoreError::sql(db());
                sqlite3_bind_int64(stmt, 5, row.seq);
                store();
            }
        }
    });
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
                         FieldCodec::decode(columnText(st.stmt, 3)), sqlite3_column_int64(st.stmt, 4));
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
    if (sqlite3_step(st.stmt) != SQLITE_DONE) throw StoreError::sql(db());
}

std::pair<std::int64_t, std::int64_t> EventStore::rowsAfter(std::int64_t id) {
    Use st{prepared("SELECT COUNT(*), MAX(id) FROM events WHERE id > ?")};
    sqlite3_bind_int64(st.stmt, 1, id);
    if (sqlite3_step(st.stmt) != SQLITE_ROW) throw StoreError::sql(db());
    const std::int64_t rows = sqlite3_column_int64(st.stmt, 0);
    return {rows, rows > 0 ? sqlite3_column_int64(st.stmt, 1) : id};
}

void EventStore::keepCount() {
    auto kept = KeptRowCount::read(metaLocked(KeptRowCount::key));
    if (!kept) return;  // made by the first count that finds none
    auto [rows, lastId] = rowsAfter(kept->lastId);
    if (rows == 0) return;
    setMetaLocked(KeptRowCount::key, KeptRowCount{kept->rows + rows, lastId}.text());
}

std::int64_t EventStore::count() {
    std::lock_guard guard(lock_);
    if (auto kept = KeptRowCount::read(metaLocked(KeptRowCount::key)))
        return kept->rows + rowsAfter(kept->lastId).first;
    // The first count of a store walks it once; from then on the total is kept.
    auto [rows, lastId] = rowsAfter(0);
    try {
        setMetaLocked(KeptRowCount::key, KeptRowCount{rows, lastId}.text());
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

std::int64_t EventStore::pagesWritten() {
    int current = 0, highest = 0;
    sqlite3_db_status(db(), SQLITE_DBSTATUS_CACHE_WRITE, &current, &highest, 0);
    return current;
}

void EventStore::commitInPieces() {
    std::lock_guard guard(lock_);
    inPieces_ = true;
}

void EventStore::checkpoint(bool truncate) {
    std::lock_guard guard(lock_);
    checkpointLocked(truncate);
}

void EventStore::checkpointLocked(bool truncate) {
    // Without a checkpointer of its own, SQLite's automatic checkpoint at each commit has kept the log
    // below the threshold already. With one, the log is let grow to a few times the threshold, so that
    // the checkpoints in the background copy most of it while the writer goes on, and this one waits only
    // for the rest.
    if (!truncate && (!checkpointer_ || checkpointer_->logPages() < StoreCheckpointer::restartPages)) return;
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

std::unique_ptr<EventStore> EventStore::openToRead(const std::string& path,
                                                   std::chrono::milliseconds busyWait) {
    return std::make_unique<EventStore>(path, StoreFileGuard::onlyReadable(path), busyWait);
}

void EventStore::checkpointInBackground() {
    std::lock_guard guard(lock_);
    if (checkpointer_) return;
    checkpointer_ = StoreCheckpointer::attach(db());
}

}  // namespace roomtrace
