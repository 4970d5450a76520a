#include "StoreFileCheck.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include "Event.hpp"
#include "EventStore.hpp"
#include "UniqueFd.hpp"

namespace roomtrace::StoreFileCheck {

namespace {

using StoreError = EventStore::StoreError;

// The tables of a store, with the columns each has had from the start.
const std::map<std::string, std::set<std::string>>& ownTables() {
    static const std::map<std::string, std::set<std::string>> tables = {
        {"events", {"id", "t", "source", "kind", "fields", "seq"}},
        {"meta", {"key", "value"}},
    };
    return tables;
}

std::uint32_t bigEndian32(const unsigned char* at) {
    return std::uint32_t(at[0]) << 24 | std::uint32_t(at[1]) << 16 | std::uint32_t(at[2]) << 8 | at[3];
}

std::uint32_t littleEndian32(const unsigned char* at) {
    return std::uint32_t(at[3]) << 24 | std::uint32_t(at[2]) << 16 | std::uint32_t(at[1]) << 8 | at[0];
}

constexpr std::size_t kHeaderBytes = 100;  // the database header at the start of page 1
constexpr std::size_t kApplicationIdAt = 68;

// A file beside the store, opened for reading only. A descriptor of these files holds no lock of
// SQLite's (its locks lie on the store file and the shared-memory file), so closing it drops none.
// None when the file does not exist; throws when it exists but cannot be read.
UniqueFd openBeside(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd && errno != ENOENT) throw StoreError::open(Error::fromErrno(path).message());
    return fd;
}

bool readAt(int fd, unsigned char* out, std::size_t size, off_t at) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd, out + done, size - done, at + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// What the write-ahead log holds as SQLite would read it: its frames up to the last commit whose
// checksums and salts hold, page by page the newest of them, and the database's size after that commit.
struct WalContent {
    bool commits = false;
    std::uint32_t pageSize = 0;
    std::uint32_t pages = 0;  // the database's size in pages after the last commit
    // Page number to the offset of its newest committed frame.
    std::unordered_map<std::uint32_t, off_t> frames;
    UniqueFd fd;  // the log, read through the same descriptor that was judged
};

WalContent readWal(const std::string& path) {
    WalContent content;
    UniqueFd fd = openBeside(path);
    if (!fd) return content;
    std::array<unsigned char, 32> head{};
    if (!readAt(fd.get(), head.data(), head.size(), 0)) return content;
    const std::uint32_t magic = bigEndian32(head.data());
    if ((magic & ~1u) != 0x377f0682u || bigEndian32(head.data() + 4) != 3007000u) return content;
    const std::uint32_t pageSize = bigEndian32(head.data() + 8);
    if (pageSize < 512 || pageSize > 65536 || (pageSize & (pageSize - 1)) != 0) return content;
    // The checksums read the data as 32-bit words in the order the log's magic number names.
    const bool bigEndianWords = magic & 1;
    std::uint32_t s0 = 0, s1 = 0;
    const auto sum = [&](const unsigned char* data, std::size_t size) {
        for (std::size_t i = 0; i + 8 <= size; i += 8) {
            const std::uint32_t a = bigEndianWords ? bigEndian32(data + i) : littleEndian32(data + i);
            const std::uint32_t b = bigEndianWords ? bigEndian32(data + i + 4) : littleEndian32(data + i + 4);
            s0 += a + s1;
            s1 += b + s0;
        }
    };
    sum(head.data(), 24);
    if (s0 != bigEndian32(head.data() + 24) || s1 != bigEndian32(head.data() + 28)) return content;
    std::vector<unsigned char> frame(24 + pageSize);
    std::vector<std::pair<std::uint32_t, off_t>> pending;  // frames of a transaction not yet committed
    for (off_t at = 32; readAt(fd.get(), frame.data(), frame.size(), at);
         at += static_cast<off_t>(frame.size())) {
        // A frame of an earlier generation of the log, or one torn by a crash, ends what counts.
        if (!std::equal(frame.begin() + 8, frame.begin() + 16, head.begin() + 16)) break;
        sum(frame.data(), 8);
        sum(frame.data() + 24, pageSize);
        if (s0 != bigEndian32(frame.data() + 16) || s1 != bigEndian32(frame.data() + 20)) break;
        const std::uint32_t page = bigEndian32(frame.data());
        if (page == 0) break;
        pending.emplace_back(page, at);
        if (const std::uint32_t size = bigEndian32(frame.data() + 4); size != 0) {
            // A commit: its pages count, and the database has `size` pages after it.
            content.commits = true;
            content.pageSize = pageSize;
            content.pages = size;
            for (const auto& [number, offset] : pending) content.frames[number] = offset;
            pending.clear();
        }
    }
    if (content.commits) content.fd = std::move(fd);
    return content;
}

// A rollback journal that SQLite would play back into the file before reading it: one that starts
// with the journal's magic number (a journal kept after its transaction has it zeroed or is empty).
bool hotJournal(const std::string& path) {
    const UniqueFd fd = openBeside(path);
    if (!fd) return false;
    static constexpr unsigned char magic[8] = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};
    unsigned char head[8];
    return readAt(fd.get(), head, sizeof head, 0) && std::equal(head, head + 8, magic);
}

}  // namespace

std::string fileUri(const std::string& fileName) {
    static const char* hex = "0123456789abcdef";
    std::string uri = "file:";
    for (unsigned char c : fileName) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
            c == '_' || c == '-') {
            uri += static_cast<char>(c);
        } else {
            uri += '%';
            uri += hex[c >> 4];
            uri += hex[c & 15];
        }
    }
    return uri + "?immutable=1";
}

namespace {

// SQLite's own file system, except that the store file is read as SQLite reads it once recovered: the pages
// of the log's committed transactions over those of the file, the database as large as the last commit left
// it. The file itself is opened through SQLite's own file layer, which keeps its descriptor open while
// another connection of this process holds a lock on it; nothing is ever written and no lock taken.
struct Recovered {
    sqlite3_file base;      // first: SQLite sees this object as its file
    sqlite3_file* file;     // the store file, through SQLite's own file layer
    const WalContent* wal;  // none, or a log without commits: the file as it stands
};

// The log of the connection being opened on this thread, handed to the file layer's open.
thread_local const WalContent* openingWith = nullptr;

sqlite3_vfs* baseVfs() {
    // The platform's own, never a default some other part of the process put in its place for a while.
    static sqlite3_vfs* const base = [] {
        sqlite3_vfs* unix = sqlite3_vfs_find("unix");
        return unix ? unix : sqlite3_vfs_find(nullptr);
    }();
    return base;
}

Recovered& recovered(sqlite3_file* file) { return *reinterpret_cast<Recovered*>(file); }

int recoveredRead(sqlite3_file* handle, void* out, int amount, sqlite3_int64 at) {
    const Recovered& self = recovered(handle);
    const WalContent* wal = self.wal;
    if (!wal || !wal->commits) return self.file->pMethods->xRead(self.file, out, amount, at);
    auto* bytes = static_cast<unsigned char*>(out);
    const sqlite3_int64 pageSize = wal->pageSize;
    bool short_ = false;
    while (amount > 0) {
        const auto page = static_cast<std::uint32_t>(at / pageSize) + 1;
        const auto within = at % pageSize;
        const int n = static_cast<int>(std::min<sqlite3_int64>(amount, pageSize - within));
        if (auto frame = wal->frames.find(page); frame != wal->frames.end()) {
            if (!readAt(wal->fd.get(), bytes, static_cast<std::size_t>(n), frame->second + 24 + within))
                return SQLITE_IOERR_READ;
        } else if (page > wal->pages) {
            std::fill_n(bytes, n, 0);
            short_ = true;
        } else {
            const int read = self.file->pMethods->xRead(self.file, bytes, n, at);
            if (read == SQLITE_IOERR_SHORT_READ)
                short_ = true;
            else if (read != SQLITE_OK)
                return read;
        }
        bytes += n;
        at += n;
        amount -= n;
    }
    return short_ ? SQLITE_IOERR_SHORT_READ : SQLITE_OK;
}

int recoveredSize(sqlite3_file* handle, sqlite3_int64* size) {
    const Recovered& self = recovered(handle);
    if (self.wal && self.wal->commits) {
        *size = sqlite3_int64(self.wal->pages) * self.wal->pageSize;
        return SQLITE_OK;
    }
    return self.file->pMethods->xFileSize(self.file, size);
}

int recoveredClose(sqlite3_file* handle) {
    Recovered& self = recovered(handle);
    if (self.file->pMethods) self.file->pMethods->xClose(self.file);
    sqlite3_free(self.file);
    self.file = nullptr;
    return SQLITE_OK;
}

const sqlite3_io_methods recoveredMethods = {
    1,
    recoveredClose,
    recoveredRead,
    [](sqlite3_file*, const void*, int, sqlite3_int64) { return SQLITE_READONLY; },
    [](sqlite3_file*, sqlite3_int64) { return SQLITE_READONLY; },
    [](sqlite3_file*, int) { return SQLITE_OK; },
    recoveredSize,
    [](sqlite3_file*, int) { return SQLITE_OK; },
    [](sqlite3_file*, int) { return SQLITE_OK; },
    [](sqlite3_file*, int* reserved) {
        *reserved = 0;
        return SQLITE_OK;
    },
    [](sqlite3_file*, int, void*) { return SQLITE_NOTFOUND; },
    [](sqlite3_file*) { return 512; },
    // Read as a file nobody changes: SQLite then looks for no journal and takes no lock.
    [](sqlite3_file*) { return SQLITE_IOCAP_IMMUTABLE; },
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

int recoveredOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* handle, int flags, int* outFlags) {
    sqlite3_vfs* base = baseVfs();
    if (!(flags & SQLITE_OPEN_MAIN_DB)) return base->xOpen(base, name, handle, flags, outFlags);
    Recovered& self = recovered(handle);
    self.base.pMethods = nullptr;
    self.file = static_cast<sqlite3_file*>(sqlite3_malloc(base->szOsFile));
    if (!self.file) return SQLITE_NOMEM;
    std::fill_n(reinterpret_cast<unsigned char*>(self.file), base->szOsFile, 0);
    const int opened = base->xOpen(base, name, self.file,
                                   SQLITE_OPEN_READONLY | SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_URI, outFlags);
    if (opened != SQLITE_OK) {
        if (self.file->pMethods) self.file->pMethods->xClose(self.file);
        sqlite3_free(self.file);
        self.file = nullptr;
        return opened;
    }
    self.wal = openingWith;
    self.base.pMethods = &recoveredMethods;
    return SQLITE_OK;
}

const char* recoveredVfs() {
    static sqlite3_vfs vfs = [] {
        sqlite3_vfs copy = *baseVfs();
        copy.zName = "roomtrace-recovered";
        copy.szOsFile = std::max<int>(copy.szOsFile, sizeof(Recovered));
        copy.xOpen = recoveredOpen;
        copy.pNext = nullptr;
        return copy;
    }();
    static const bool registered = sqlite3_vfs_register(&vfs, 0) == SQLITE_OK;
    return registered ? vfs.zName : nullptr;
}

// A connection that reads the store file as SQLite would read it recovered (the log's committed pages over
// the file), without recovering it: SQLite then neither opens nor makes a file beside it and takes no lock.
class FileAlone {
  public:
    FileAlone(const std::string& fileName, const WalContent& wal) {
        sqlite3* raw = nullptr;
        openingWith = &wal;
        const int opened =
            sqlite3_open_v2(fileUri(fileName).c_str(), &raw,
                            SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, recoveredVfs());
        openingWith = nullptr;
        db_.reset(raw);
        if (opened != SQLITE_OK) throw StoreError::open(raw ? sqlite3_errmsg(raw) : "unknown");
    }

    // Runs `sql` and hands each row to `row`; any failure (the file is no database) is the store's error.
    template <typename Row>
    void each(const char* sql, Row row, const std::string& bind = {}) {
        sqlite3_stmt* raw = nullptr;
        if (sqlite3_prepare_v2(db_.get(), sql, -1, &raw, nullptr) != SQLITE_OK) fail();
        detail::Statement st(raw);
        if (!bind.empty())
            sqlite3_bind_text(raw, 1, bind.data(), static_cast<int>(bind.size()), SQLITE_STATIC);
        int step;
        while ((step = sqlite3_step(raw)) == SQLITE_ROW) row(raw);
        if (step != SQLITE_DONE) fail();
    }

    std::int64_t integer(const char* sql) {
        std::int64_t value = 0;
        each(sql, [&](sqlite3_stmt* st) { value = sqlite3_column_int64(st, 0); });
        return value;
    }

  private:
    [[noreturn]] void fail() { throw StoreError::sql(db_.get()); }
    detail::Connection db_;
};

std::string text(sqlite3_stmt* st, int column) {
    auto chars = reinterpret_cast<const char*>(sqlite3_column_text(st, column));
    return chars ? std::string(chars, sqlite3_column_bytes(st, column)) : std::string();
}

// A stored schema version: a whole number of at least 1, however large.
bool isVersion(const std::string& value) {
    if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos) return false;
    return value.find_first_not_of('0') != std::string::npos;
}

// The shape of a store of ours: our tables with exactly their columns, the indexes this build or an
// older one made, SQLite's own tables, and no other table or index. An unmarked file (`unmarked`) is ours
// only by that shape, complete (both tables there) and with nothing else at all; a marked store may lack
// what a killed first opening did not make yet, and a view or trigger its owner added changes nothing of
// what is written.
bool ourShape(FileAlone& file, bool unmarked) {
    static const std::set<std::string> indexes = {"events_t", "events_source_t", "sqlite_autoindex_meta_1",
                                                  "sqlite_autoindex_events_1"};
    bool others = false;
    std::set<std::string> tables;
    file.each("SELECT type, name, tbl_name FROM sqlite_master", [&](sqlite3_stmt* st) {
        const std::string type = text(st, 0), name = text(st, 1), table = text(st, 2);
        if (table.starts_with("sqlite_")) return;  // SQLite's own, such as its statistics
        if (type == "table" && ownTables().contains(name))
            tables.insert(name);
        else if (type == "index" ? !(indexes.contains(name) && ownTables().contains(table))
                                 : unmarked || type == "table")
            others = true;
    });
    if (others || (unmarked && tables.size() != ownTables().size())) return false;
    for (const auto& table : tables) {
        std::set<std::string> found;
        file.each(
            "SELECT name FROM pragma_table_info(?)", [&](sqlite3_stmt* st) { found.insert(text(st, 0)); },
            table);
        if (found != ownTables().at(table)) return false;
    }
    return true;
}

// The schema version as stored; none when there is none or no meta table to hold it.
std::optional<std::string> storedVersion(FileAlone& file) {
    std::optional<std::string> version;
    try {
        file.each("SELECT value FROM meta WHERE key = 'schema_version'",
                  [&](sqlite3_stmt* st) { version = text(st, 0); });
    } catch (const StoreError&) {
        return std::nullopt;
    }
    return version;
}

// A version above the one this build writes, however large.
bool newer(const std::optional<std::string>& version) {
    if (!version || !isVersion(*version)) return false;
    const std::string digits = version->substr(version->find_first_not_of('0'));
    const std::string supported = std::to_string(Event::schemaVersion);
    return digits.size() != supported.size() ? digits.size() > supported.size() : digits > supported;
}

}  // namespace

bool othersChangesBeside(const std::string& fileName) {
    return readWal(fileName + "-wal").commits || hotJournal(fileName + "-journal");
}

namespace {

// What changes when a live writer checkpoints into the file or starts its log over: a judgement made
// meanwhile may have read pages of two moments, and is made again.
struct Moment {
    timespec modified{};
    off_t size = 0;
    std::array<unsigned char, 32> walHead{};
    bool operator==(const Moment& other) const {
        return modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
               size == other.size && walHead == other.walHead;
    }
};

Moment momentOf(const std::string& fileName) {
    Moment moment;
    struct stat st {};
    if (::stat(fileName.c_str(), &st) == 0) {
        moment.modified = st.st_mtim;
        moment.size = st.st_size;
    }
    try {
        if (const UniqueFd wal = openBeside(fileName + "-wal"))
            readAt(wal.get(), moment.walHead.data(), moment.walHead.size(), 0);
    } catch (const StoreError&) {
        // judged unreadable by the judgement itself
    }
    return moment;
}

Verdict inspectOnce(const std::string& fileName) {
    Verdict verdict;
    struct stat st {};
    if (::stat(fileName.c_str(), &st) != 0) throw StoreError::open(Error::fromErrno(fileName).message());
    if (st.st_size == 0) {
        // SQLite would delete the journals beside an empty file: ones with changes are another program's.
        verdict.kind = othersChangesBeside(fileName) ? Kind::foreign : Kind::fresh;
        return verdict;
    }
    const WalContent wal = readWal(fileName + "-wal");
    verdict.walHasCommits = wal.commits;
    FileAlone file(fileName, wal);
    // Read first: a file that is no database says so before anything else is looked at.
    const std::int64_t mark = file.integer("PRAGMA application_id");
    const bool marked = mark == kApplicationId;
    // A rollback journal would be played back into an unmarked file before SQLite reads it; what that
    // leaves cannot be judged without doing it.
    if (!marked &&
        (mark != 0 || file.integer("PRAGMA user_version") != 0 || hotJournal(fileName + "-journal"))) {
        verdict.kind = Kind::foreign;
        return verdict;
    }
    // An unmarked file is a store of ours only by its shape and its version.
    if (!marked && !ourShape(file, true)) {
        verdict.kind = Kind::foreign;
        return verdict;
    }
    const auto version = storedVersion(file);
    // A newer store of ours may have a shape of its own: it is told by its version.
    if (marked && newer(version)) {
        verdict.kind = Kind::marked;
        verdict.newerVersion = version;
        return verdict;
    }
    if ((marked && !ourShape(file, false)) || (!marked && !(version && isVersion(*version)))) {
        verdict.kind = Kind::foreign;
        return verdict;
    }
    verdict.kind = marked ? Kind::marked : Kind::unmarked;
    if (newer(version)) verdict.newerVersion = version;
    return verdict;
}

}  // namespace

Verdict inspect(const std::string& fileName) {
    // A writer of ours commits and checkpoints every few seconds; some tries find a quiet moment.
    constexpr int kTries = 20;
    for (int attempt = 1;; ++attempt) {
        const Moment before = momentOf(fileName);
        try {
            Verdict verdict = inspectOnce(fileName);
            if (attempt == kTries || momentOf(fileName) == before) return verdict;
        } catch (const StoreError&) {
            if (attempt == kTries || momentOf(fileName) == before) throw;
        }
    }
}

}  // namespace roomtrace::StoreFileCheck
