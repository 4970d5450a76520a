#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "Error.hpp"
#include "Event.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace roomtrace {

class StoreCheckpointer;

namespace detail {
// Owners of SQLite handles: a connection closes once its statements are gone.
struct CloseConnection {
    void operator()(sqlite3* db) const;
};
struct FinalizeStatement {
    void operator()(sqlite3_stmt* statement) const;
};
using Connection = std::unique_ptr<sqlite3, CloseConnection>;
using Statement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;
}  // namespace detail

// The SQLite event store shared by the application and the command-line tool. One object owns one
// connection; every use of it goes through one lock, so a batch's transaction never interleaves with
// another call made on the same object from another thread.
class EventStore {
  public:
    // The store's failures, each with its exact text; a typed Failure, so that the text leaves the store
    // from any depth of its calls.
    class StoreError : public Failure {
      public:
        enum class Kind { open, sql, newerSchema };
        Kind kind() const { return kind_; }
        std::int64_t found() const { return found_; }
        std::int64_t supported() const { return supported_; }

        static StoreError open(const std::string& message);
        static StoreError sql(const std::string& message);
        // The connection's last failure in SQLite's words; a file that could not be read or written also
        // gets the system's cause, which SQLite's "disk I/O error" leaves out (a file-size limit, a device
        // gone).
        static StoreError sql(sqlite3* db);
        // `foundText` is the stored version as written, for a number too large to hold in `found`. `path`,
        // when given, follows the text: which file is the newer one.
        static StoreError newerSchema(std::int64_t found, std::int64_t supported,
                                      std::optional<std::string> foundText = std::nullopt,
                                      const std::string& path = {});

      private:
        StoreError(Kind kind, const std::string& text, std::int64_t found = 0, std::int64_t supported = 0)
            : Failure(Error(text)), kind_(kind), found_(found), supported_(supported) {}
        Kind kind_;
        std::int64_t found_, supported_;
    };

    static constexpr std::chrono::milliseconds defaultBusyWait{5000};

    // Opens (and for read-write, creates and migrates) the store file. The path is always a file name:
    // never a SQLite URI, ":memory:" or the empty name of a temporary database. Throws StoreError. A file
    // that is not empty is judged before SQLite reads it: another program's database is refused as it was,
    // journals beside it included.
    //
    // Several processes write the one store file (the application, its recorder, the tool): a statement
    // that meets another's short transaction waits for it up to `busyWait` instead of failing at once.
    explicit EventStore(const std::string& path, bool readOnly = false,
                        std::chrono::milliseconds busyWait = defaultBusyWait);
    // For commands that only read: the store opened read-write where this process may write it and the
    // folder its journals go in (a missing store is made, as every command makes it), else read-only.
    static std::unique_ptr<EventStore> openToRead(const std::string& path,
                                                  std::chrono::milliseconds busyWait = defaultBusyWait);
    ~EventStore();
    EventStore(const EventStore&) = delete;
    EventStore& operator=(const EventStore&) = delete;

    // Rows ready for the store, made by a bulk importer: the kinds and the fields' JSON text (as
    // `FieldCodec::encode` writes it) lie in `text`, all valid UTF-8.
    struct RowBatch {
        struct Row {
            double time;
            std::int64_t seq;
            std::size_t kindAt, kindLength, fieldsAt, fieldsLength;
        };
        Source source = Source::hubTrail;
        std::string text;
        std::vector<Row> rows;
    };

    // Stores the events in one transaction; returns the rows actually added (duplicates count 0).
    std::size_t insert(const std::vector<Event>& events);
    // The same for events made one at a time: `next` returns the next event, or null after the last. A
    // large import then never holds all its events at once. When `next` throws, nothing is kept.
    std::size_t insert(const std::function<const Event*()>& next);
    // The same for batches of ready rows: `next` returns the next batch, which stays valid until the
    // following call, or null after the last. When `next` throws, nothing of the transaction is kept.
    // `meta`, called once every batch is in, gives meta values written in the same transaction: a
    // reader's place then moves with its rows.
    using MetaValues = std::function<std::vector<std::pair<std::string, std::string>>()>;
    std::size_t insert(const std::function<const RowBatch*()>& next, const MetaValues& meta = nullptr);
    // Events with from <= time <= to, both bounds taken to the millisecond as stored times are, ordered
    // by time then insertion order.
    std::vector<Event> events(double from, double to, std::optional<Source> source = std::nullopt);
    std::vector<Event> events(double from, double to, const std::set<std::string>& excludingKinds);
    // The same, of the given sources only: each is read through its own range of the source index, so the
    // rows of the others (a day of the in-process recorder's) cost nothing.
    std::vector<Event> events(double from, double to, const std::set<std::string>& excludingKinds,
                              const std::vector<Source>& sources);
    std::optional<double> latest(Source source);
    std::int64_t count();
    std::optional<std::string> meta(const std::string& key);
    void setMeta(const std::string& key, const std::string& value);
    // The stored schema version; 0 when missing, not a number or unreadable, the largest integer for a
    // whole number too large to read. Never throws.
    std::int64_t schemaVersion();
    // Throws `newerSchema` naming `path` when `stored` (a schema version as stored) is above the one this
    // build writes.
    static void refuseNewer(const std::optional<std::string>& stored, const std::string& path);

    // Moves the write-ahead log's checkpoints off the callers' path: from now on they run on a thread of
    // the store's own, over a second connection, whenever a commit of this object leaves the log at
    // SQLite's usual threshold, so that no insert or read waits while the log is copied into the file.
    // Checkpoints still follow the same commits, so the store holds after a crash what it held before.
    // When the second connection cannot be opened, checkpoints stay with the commits.
    void checkpointInBackground();
    // For a writer that commits one large transaction after another, whose log would otherwise grow by
    // each of them while the checkpoints in the background run behind: once the log holds four times
    // SQLite's usual threshold (4,000 pages), copies all of it into the store file and starts it over,
    // waiting for a checkpoint under way and (up to the busy time) for readers of other programs to leave
    // it. With `truncate`, always, and the log file is cut to nothing. A log that stays busy is left as it
    // is.
    void checkpoint(bool truncate);
    // For a writer of one long insert after another (the tool's import of a whole log): from now on an
    // insert commits its rows in pieces of about SQLite's usual threshold of log pages, and between pieces
    // the log is copied into the file and starts over by the rule of `checkpoint(false)`, so that the log
    // stays bounded however long the insert (and a killed writer leaves no log of the store's size). A
    // failure keeps the pieces committed before it; meta values go with the last piece.
    void commitInPieces();

  private:
    void openReadOnly(const std::string& fileName, std::chrono::milliseconds busyWait);
    void exec(const std::string& script);
    void checkpointLocked(bool truncate);
    // Pages this connection has written to the log so far.
    std::int64_t pagesWritten();
    void checkSchemaVersion(const std::string& path);
    std::optional<std::string> queryValue(const std::string& sql);
    // Gives old stores what the questions asked on every refresh need; run at each read-write open.
    void addLookupIndexes(bool migrated);
    std::optional<std::string> metaLocked(const std::string& key);
    void setMetaLocked(const std::string& key, const std::string& value);
    // The number of rows with an id above `id`, and the largest id among them (`id` when none).
    std::pair<std::int64_t, std::int64_t> rowsAfter(std::int64_t id);
    // Moves the kept total of rows on past the rows added since it was written, in the caller's
    // transaction; nothing when no total is kept yet.
    void keepCount();
    // With `ids`, the rows' ids are appended to it, one for each event returned.
    std::vector<Event> eventsLocked(double from, double to, std::optional<Source> source,
                                    const std::set<std::string>& excludingKinds = {},
                                    std::vector<std::int64_t>* ids = nullptr);
    // The statement of `sql`, prepared on first use and kept: the application asks the same few
    // questions on every refresh. Throws StoreError. The caller resets it when done (`Use`).
    sqlite3_stmt* prepared(const std::string& sql);
    // A new statement of `sql` with SQLite's prepare flags; throws StoreError.
    detail::Statement prepare(const std::string& sql, unsigned flags);
    sqlite3* db() const { return db_.get(); }
    // One write transaction around the kept insert statement: `fill(statement, store)` binds each row and
    // calls `store()` to add it. Any failure, `fill`'s own included, rolls the whole transaction back.
    template <typename Fill>
    std::size_t insertRows(const MetaValues& meta, Fill fill);

    // Declared before its statements, so that they go first.
    detail::Connection db_;
    std::map<std::string, detail::Statement, std::less<>> prepared_;
    std::mutex lock_;
    bool inPieces_ = false;
    // Declared last, so that it goes first: its thread and its hook on the connection end before the
    // connection closes.
    std::unique_ptr<StoreCheckpointer> checkpointer_;
};

}  // namespace roomtrace
