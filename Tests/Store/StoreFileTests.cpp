#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <sstream>

#include "EventStore.hpp"
#include "Importers.hpp"
#include "Support/ForeignDatabase.hpp"
#include "Support/TestEnv.hpp"
#include "Support/Wait.hpp"

using namespace roomtrace;
using roomtrace::test::fileMode;
using roomtrace::test::readFile;
using roomtrace::test::writeFile;
namespace fs = std::filesystem;

// What the store file's name may point at, and what opening it may change: the store changes the mode of
// its own file only, never of a file that a link leads to.
namespace {
std::string openError(const std::string& path) {
    try {
        EventStore store(path);
    } catch (const EventStore::StoreError& error) {
        return error.what();
    }
    return "(opened)";
}

// Whether some process holds a lock on byte `at` of the file, as another process sees it: SQLite's
// connections in write-ahead-log mode keep a shared lock there in the shared-memory file while they live.
bool lockedByAnother(const std::string& path, off_t at) {
    const pid_t child = ::fork();
    if (child == 0) {
        const int fd = ::open(path.c_str(), O_RDWR);
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        lock.l_start = at;
        lock.l_len = 1;
        ::_exit(fd >= 0 && ::fcntl(fd, F_GETLK, &lock) == 0 && lock.l_type != F_UNLCK ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
}  // namespace

// Opening the store again in the same process, as the application's parts may, leaves the locks of the
// connection already open where they are: a lock dropped there lets another program rebuild the shared
// memory under it and lose writes.
TEST(StoreFile, OpeningAgainKeepsTheLocksOfTheOpenConnection) {
    TempDir dir;
    const std::string path = (dir / "events.sqlite").string();
    EventStore first(path);
    first.insert({Event(1, Source::hubTrail, "A")});
    constexpr off_t alive = 128;  // the shared-memory file's "a connection is open" byte
    ASSERT_TRUE(lockedByAnother(path + "-shm", alive));
    { EventStore second(path); }
    EXPECT_TRUE(lockedByAnother(path + "-shm", alive));
    EXPECT_EQ(first.count(), 1);
}

TEST(StoreFile, LinkToAFileThatIsNotAStoreIsRefusedAndLeftAsItWas) {
    struct Case {
        const char* what;
        std::string content;  // of the file the link leads to; none: the link leads nowhere
        bool exists = true;
    } cases[] = {
        {"a system file", "root:x:0:0:root:/root:/bin/bash\n"},
        {"an empty file", ""},
        {"nothing", "", false},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const fs::path target = dir / "passwd";
        if (c.exists) {
            writeFile(target, c.content);
            fs::permissions(target, fs::perms(0644));
        }
        const std::string path = (dir / "events.sqlite").string();
        fs::create_symlink(target, path);
        EXPECT_EQ(openError(path),
                  "cannot open store: " + path + " is a link to a file that is not an event store")
            << c.what;
        EXPECT_EQ(fs::exists(target), c.exists) << c.what;
        if (c.exists) {
            EXPECT_EQ(fileMode(target), 0644u) << c.what;
            EXPECT_EQ(readFile(target), c.content) << c.what;
        }
        EXPECT_FALSE(fs::exists(path + "-wal") || fs::exists(path + "-shm")) << c.what;
    }
}

TEST(StoreFile, LinkToAStoreAndAStoreInALinkedHomeFolderOpen) {
    TempDir dir;
    fs::create_directories(dir / "real/Roomtrace");
    const std::string real = (dir / "real/Roomtrace/events.sqlite").string();
    {
        EventStore store(real);
        store.insert({Event(1, Source::hubTrail, "A")});
    }
    fs::permissions(real, fs::perms(0644));
    fs::create_symlink(real, dir / "linked.sqlite");
    EXPECT_EQ(EventStore((dir / "linked.sqlite").string()).count(), 1);
    EXPECT_EQ(fileMode(real), 0600u);

    fs::create_directory_symlink(dir / "real", dir / "linked-home");
    EventStore store((dir / "linked-home/Roomtrace/events.sqlite").string());
    EXPECT_EQ(store.insert({Event(2, Source::hubTrail, "B")}), 1u);
    EXPECT_EQ(store.count(), 2);
}

TEST(StoreFile, NewStoreIsPrivateWhateverTheUmask) {
    TempDir dir;
    const mode_t old = ::umask(0);
    const std::string path = (dir / "events.sqlite").string();
    {
        EventStore store(path);
        store.insert({Event(1, Source::hubTrail, "A")});
        for (auto suffix : {"", "-wal", "-shm"}) EXPECT_EQ(fileMode(path + suffix), 0600u) << suffix;
    }
    ::umask(old);
}

TEST(StoreFile, WhatIsNoStoreFileIsRefusedAndKeepsItsMode) {
    TempDir dir;
    // Not a database: the store says so and leaves the file's mode alone.
    const fs::path text = dir / "text.sqlite";
    writeFile(text, std::string(100, 'x'));
    fs::permissions(text, fs::perms(0644));
    EXPECT_EQ(openError(text.string()), "store error: file is not a database");
    EXPECT_EQ(fileMode(text), 0644u);
    // A FIFO would block every read for good.
    const std::string fifo = (dir / "fifo.sqlite").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    EXPECT_EQ(openError(fifo), "cannot open store: " + fifo + " is not a regular file");
    // A journal that is a link would have SQLite write into the file it names.
    const std::string path = (dir / "events.sqlite").string();
    { EventStore store(path); }
    writeFile(dir / "victim", "keep");
    fs::create_symlink(dir / "victim", path + "-wal");
    EXPECT_EQ(openError(path), "cannot open store: " + path + "-wal is a link, not the store's own file");
    EXPECT_EQ(readFile(dir / "victim"), "keep");
}

// A database that another program made, handed over by a mistyped path, comes back exactly as it was: no
// table of ours, no journal mode, no mode change, no journal made, played back or removed beside it. Read
// read-only as well.
TEST(StoreFile, AnotherProgramsDatabaseIsRefusedAndLeftAsItWas) {
    for (const auto& c : test::foreignDatabases()) {
        TempDir dir;
        const fs::path path = dir / "other.db";
        c.make(path);
        const auto before = test::FileState::of(path);
        if (c.what.find("write-ahead log") != std::string::npos) {
            ASSERT_GT(before.walBytes.size(), 32u + 24u) << "the log holds frames";
        }
        if (c.what.find("rollback journal") != std::string::npos) {
            ASSERT_TRUE(before.journalBytes.starts_with("\xd9\xd5\x05\xf9\x20\xa1\x63\xd7"))
                << "a hot journal";
        }
        for (bool readOnly : {false, true}) {
            try {
                EventStore store(path.string(), readOnly);
                ADD_FAILURE() << c.what << " opened, read-only " << readOnly;
            } catch (const EventStore::StoreError& error) {
                EXPECT_EQ(error.kind(), c.newerVersion.empty() ? EventStore::StoreError::Kind::open
                                                               : EventStore::StoreError::Kind::newerSchema)
                    << c.what;
                EXPECT_EQ(std::string(error.what()), test::refusal(c, path)) << c.what;
            }
            EXPECT_EQ(test::FileState::of(path), before) << c.what << ", read-only " << readOnly;
        }
    }
}

// Stores of ours that a killed program left with committed rows in the log beside them open and get those
// rows back: a marked one, and one made before the mark went into the file first, whose mark then lay in
// the log alone.
TEST(StoreFile, OurStoreThatAKilledProgramLeftOpensWithItsRows) {
    const std::string ourSchema =
        "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
        "CREATE TABLE events (id INTEGER PRIMARY KEY, t REAL NOT NULL, source TEXT NOT NULL, kind TEXT NOT "
        "NULL, fields TEXT NOT NULL, seq INTEGER NOT NULL DEFAULT 0, UNIQUE (t, source, kind, fields, seq));"
        "INSERT INTO meta VALUES ('schema_version', '1'), ('time_ms', '1');"
        "INSERT INTO events (t, source, kind, fields) VALUES (1, 'hubtrail', 'A', '[]'), (2, 'hubtrail', "
        "'B', "
        "'[]');";
    struct Case {
        const char* what;
        std::string setup;
    } cases[] = {
        {"marked in the file",
         "PRAGMA application_id = 1400137591; PRAGMA journal_mode=WAL; "
         "PRAGMA wal_autocheckpoint=0; " +
             ourSchema},
        {"marked in the log alone",
         "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; "
         "PRAGMA application_id = 1400137591; " +
             ourSchema},
    };
    for (const auto& c : cases) {
        for (bool readOnly : {false, true}) {
            TempDir dir;
            const fs::path path = dir / "events.sqlite";
            test::makeInterruptedDatabase(path, c.setup);
            ASSERT_GT(test::FileState::of(path).walBytes.size(), 32u + 24u) << c.what;
            try {
                EventStore store(path.string(), readOnly);
                EXPECT_EQ(store.count(), 2) << c.what << ", read-only " << readOnly;
            } catch (const EventStore::StoreError& error) {
                ADD_FAILURE() << c.what << ", read-only " << readOnly << ": " << error.what();
            }
        }
    }
}

// New stores carry the mark; a store written before there was one opens as ever, and so does an empty
// database file.
TEST(StoreFile, NewStoresAreMarkedAndUnmarkedStoresStillOpen) {
    TempDir dir;
    const auto mark = [](const fs::path& path) {
        sqlite3* db = nullptr;
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, "PRAGMA application_id", -1, &st, nullptr);
        const int id = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int(st, 0) : -1;
        sqlite3_finalize(st);
        sqlite3_close(db);
        return id;
    };
    const fs::path fresh = dir / "new.sqlite";
    { EventStore store(fresh.string()); }
    EXPECT_EQ(mark(fresh), 0x53746777);
    EXPECT_EQ(EventStore(fresh.string(), true).count(), 0);

    const fs::path old = dir / "old.sqlite";
    test::makeForeignDatabase(
        old,
        "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
        "CREATE TABLE events (id INTEGER PRIMARY KEY, t REAL NOT NULL, source TEXT NOT "
        "NULL, kind TEXT NOT NULL, fields TEXT NOT NULL, seq INTEGER NOT NULL DEFAULT 0, "
        "UNIQUE (t, source, kind, fields, seq));"
        "CREATE INDEX events_t ON events (t);"
        "INSERT INTO meta VALUES ('schema_version', '1');"
        "INSERT INTO events (t, source, kind, fields) VALUES (1, 'hubtrail', 'A', '[]');");
    EXPECT_EQ(EventStore(old.string(), true).count(), 1);
    EventStore store(old.string());
    EXPECT_EQ(store.insert({Event(2, Source::hubTrail, "B")}), 1u);
    EXPECT_EQ(store.count(), 2);

    const fs::path empty = dir / "empty.sqlite";
    writeFile(empty, "");
    EXPECT_EQ(EventStore(empty.string()).count(), 0);
    EXPECT_EQ(mark(empty), 0x53746777);
}

// SQLite's default file system, except that it counts how often a connection sleeps: a connection that
// finds another's lock sleeps between its tries. It is the default while it lives.
class CountingSleeps {
  public:
    CountingSleeps() : counting_(*base_) {
        counting_.zName = "counting-sleeps";
        counting_.xSleep = [](sqlite3_vfs*, int microseconds) {
            ++sleeps_;
            return base_->xSleep(base_, microseconds);
        };
        sqlite3_vfs_register(&counting_, 1);
    }
    ~CountingSleeps() {
        sqlite3_vfs_unregister(&counting_);
        sqlite3_vfs_register(base_, 1);
    }
    int sleeps() const { return sleeps_; }

  private:
    static inline sqlite3_vfs* const base_ = sqlite3_vfs_find(nullptr);
    static inline std::atomic<int> sleeps_{0};
    sqlite3_vfs counting_;
};

// Another connection may hold the file's lock for a moment while the store opens: a writer in the middle of
// a transaction, or the next opener recovering the log a killed writer left. The open waits for it, as every
// later statement does, instead of failing the whole start.
TEST(StoreFile, OpenWaitsForAnotherConnectionsLock) {
    TempDir dir;
    const fs::path path = dir / "events.sqlite";
    test::makeForeignDatabase(
        path,
        "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
        "CREATE TABLE events (id INTEGER PRIMARY KEY, t REAL NOT NULL, source TEXT NOT "
        "NULL, kind TEXT NOT NULL, fields TEXT NOT NULL, seq INTEGER NOT NULL DEFAULT 0, "
        "UNIQUE (t, source, kind, fields, seq));"
        "INSERT INTO meta VALUES ('schema_version', '1');");
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &holder, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    CountingSleeps file;
    std::atomic<bool> openReturned = false;
    // The lock is let go once the opener waits for it, as a writer's commit ends the opener's wait; an
    // opener that gives up at once never waits, and finds the lock still held.
    auto release = std::async(std::launch::async, [&] {
        test::waitUntil([&] { return file.sleeps() > 0 || openReturned; });
        const bool waited = file.sleeps() > 0;
        sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(holder);
        return waited;
    });
    EXPECT_EQ(openError(path.string()), "(opened)");
    openReturned = true;
    EXPECT_TRUE(release.get()) << "the open waited for the lock";
}

namespace checkpointCut {

// What SQLite alone reads in a copy of the store and the logs beside it: the row count after its own
// recovery, or -1 when it cannot read it.
std::int64_t sqliteCount(const fs::path& path) {
    TempDir scratch;
    const fs::path copy = scratch / "copy.sqlite";
    for (auto suffix : {"", "-wal", "-shm"})
        if (fs::exists(path.string() + suffix)) fs::copy_file(path.string() + suffix, copy.string() + suffix);
    sqlite3* db = nullptr;
    sqlite3_open_v2(copy.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_stmt* st = nullptr;
    std::int64_t rows = -1;
    if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM events", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
        rows = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    sqlite3_close(db);
    return rows;
}

// A store as a writer of ours leaves it when it is killed with committed transactions in the log, none
// of them copied into the file yet: the example log imported, then `rows` more rows committed by a second
// writer in transactions of `perCommit`, with the log and its index kept.
void makeStoreWithLog(const fs::path& path, int rows, int perCommit) {
    {
        EventStore store(path.string());
        // The example log holds no repeats, so each line is its own row.
        std::istringstream lines(readFile(fs::path(ROOMTRACE_FIXTURES) / "../../Docs/examples/hubtrail.log"));
        std::vector<Event> events;
        for (std::string line; std::getline(lines, line);)
            if (auto event = HubtrailLog::parseLine(line, LogTime())) events.push_back(*event);
        store.insert(events);
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA wal_autocheckpoint=0", nullptr, nullptr, nullptr), SQLITE_OK);
    for (int first = 0; first < rows; first += perCommit) {
        const std::string sql =
            "WITH RECURSIVE n(i) AS (SELECT " + std::to_string(first) +
            " UNION ALL SELECT i + 1 FROM n WHERE i < " +
            std::to_string(std::min(rows, first + perCommit) - 1) +
            ") INSERT INTO events (t, source, kind, fields, seq) SELECT 1800000000 + i / 1000.0, 'hubtrail', "
            "'LOAD', printf('[\"%d\",\"a longer field that fills the pages\"]', i), 0 FROM n;";
        ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    }
    sqlite3_close(db);
    ASSERT_TRUE(fs::exists(path.string() + "-wal"));
}

struct Frame {
    std::uint32_t page;
    std::string bytes;
};

// The log's newest committed frame of each page, in page order, as a checkpoint copies them.
std::vector<Frame> committedPages(const fs::path& path) {
    const std::string wal = readFile(path.string() + "-wal");
    const auto word = [&](std::size_t at) {
        return std::uint32_t(static_cast<unsigned char>(wal[at])) << 24 |
               std::uint32_t(static_cast<unsigned char>(wal[at + 1])) << 16 |
               std::uint32_t(static_cast<unsigned char>(wal[at + 2])) << 8 |
               std::uint32_t(static_cast<unsigned char>(wal[at + 3]));
    };
    const std::uint32_t pageSize = word(8);
    std::map<std::uint32_t, std::string> newest;
    for (std::size_t at = 32; at + 24 + pageSize <= wal.size(); at += 24 + pageSize)
        newest[word(at)] = wal.substr(at + 24, pageSize);
    std::vector<Frame> frames;
    for (auto& [page, bytes] : newest) frames.push_back({page, std::move(bytes)});
    return frames;
}

// Copies the first `count` of the pages into the store file, as a checkpoint cut after that page does.
void copyIntoFile(const fs::path& path, const std::vector<Frame>& frames, std::size_t count) {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    for (std::size_t i = 0; i < count; ++i) {
        file.seekp(std::streamoff(frames[i].page - 1) * std::streamoff(frames[i].bytes.size()));
        file.write(frames[i].bytes.data(), std::streamsize(frames[i].bytes.size()));
    }
}

}  // namespace checkpointCut

// A writer of ours killed in the middle of a checkpoint leaves a file that is no consistent database on
// its own (page 1 copied, the pages it points at still only in the log). The store opens with every row
// SQLite reads, read-write and read-only, whatever prefix of the checkpoint's page writes was done, whether
// the log's index beside it is stale or gone, and when the log ends in a torn transaction.
TEST(StoreFile, StoreKilledInTheMiddleOfACheckpointOpensWithEveryRow) {
    using namespace checkpointCut;
    TempDir base;
    const fs::path original = base / "events.sqlite";
    makeStoreWithLog(original, 20000, 20000);
    const std::vector<Frame> frames = committedPages(original);
    ASSERT_GT(frames.size(), 10u);
    ASSERT_EQ(frames.front().page, 1u);
    struct Case {
        const char* what;
        std::size_t pagesCopied;
        bool keepIndex;
    } cases[] = {
        {"page 1 only", 1, true},
        {"the first half", frames.size() / 2, true},
        {"all but the last", frames.size() - 1, true},
        {"page 1 only, no index", 1, false},
        {"all but the last, no index", frames.size() - 1, false},
    };
    for (const auto& c : cases) {
        for (bool readOnly : {false, true}) {
            TempDir dir;
            const fs::path path = dir / "events.sqlite";
            for (auto suffix : {"", "-wal", "-shm"})
                if (suffix != std::string("-shm") || c.keepIndex)
                    fs::copy_file(original.string() + suffix, path.string() + suffix);
            copyIntoFile(path, frames, c.pagesCopied);
            ASSERT_EQ(sqliteCount(path), 20013) << c.what;
            try {
                EventStore store(path.string(), readOnly);
                EXPECT_EQ(store.count(), 20013) << c.what << ", read-only " << readOnly;
                EXPECT_EQ(store.events(1800000019.999, 1800000020).size(), 1u) << c.what;
            } catch (const EventStore::StoreError& error) {
                ADD_FAILURE() << c.what << ", read-only " << readOnly << ": " << error.what();
            }
        }
    }
}

// A log cut short by a crash (its last transaction torn) counts up to its last whole commit, as SQLite
// reads it, with page 1 of that torn transaction copied nowhere.
TEST(StoreFile, StoreWithATornLogOpensWithItsCommittedRows) {
    using namespace checkpointCut;
    TempDir dir;
    const fs::path path = dir / "events.sqlite";
    makeStoreWithLog(path, 20000, 10000);
    const auto walSize = fs::file_size(path.string() + "-wal");
    fs::resize_file(path.string() + "-wal", walSize - 5000);
    fs::remove(path.string() + "-shm");
    const std::int64_t expected = sqliteCount(path);
    ASSERT_EQ(expected, 10013);
    EXPECT_EQ(EventStore(path.string(), true).count(), expected);
    EXPECT_EQ(EventStore(path.string()).count(), expected);
}

// Another program's unfinished changes beside a name with no file yet: making a store there would have
// SQLite delete them. Refused; no file is made and the journal stays as it was.
TEST(StoreFile, ChangesOfAnotherProgramBesideNoFileAreRefusedAndLeftAsTheyWere) {
    for (const auto& c : test::foreignDatabases()) {
        if (c.what.find("rollback journal") == std::string::npos &&
            c.what.find("commits only in its write-ahead log") == std::string::npos)
            continue;
        TempDir dir;
        const fs::path path = dir / "other.db";
        c.make(path);
        fs::remove(path);
        const auto beside = [&](const char* suffix) {
            return fs::exists(path.string() + suffix) ? readFile(path.string() + suffix) : "";
        };
        const std::string journal = beside("-journal"), wal = beside("-wal");
        ASSERT_FALSE(journal.empty() && wal.empty()) << c.what;
        EXPECT_EQ(openError(path.string()),
                  "cannot open store: " + path.string() +
                      " is another program's database, not an event store; it was left as it was")
            << c.what;
        EXPECT_FALSE(fs::exists(path)) << c.what;
        EXPECT_FALSE(fs::exists(path.string() + "-shm")) << c.what;
        EXPECT_EQ(beside("-journal"), journal) << c.what;
        EXPECT_EQ(beside("-wal"), wal) << c.what;
    }
}
