#include "StoreFileCheck.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <map>
#include <optional>
#include <set>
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
// checksums and salts hold, and page 1's header as that commit left it.
struct WalContent {
    bool commits = false;
    std::optional<std::array<unsigned char, kHeaderBytes>> header;
};

WalContent readWal(const std::string& path) {
    WalContent content;
    const UniqueFd fd = openBeside(path);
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
    std::optional<std::array<unsigned char, kHeaderBytes>> pending;
    for (off_t at = 32; readAt(fd.get(), frame.data(), frame.size(), at);
         at += static_cast<off_t>(frame.size())) {
        // A frame of an earlier generation of the log, or one torn by a crash, ends what counts.
        if (!std::equal(frame.begin() + 8, frame.begin() + 16, head.begin() + 16)) break;
        sum(frame.data(), 8);
        sum(frame.data() + 24, pageSize);
        if (s0 != bigEndian32(frame.data() + 16) || s1 != bigEndian32(frame.data() + 20)) break;
        if (bigEndian32(frame.data()) == 1) {
            pending.emplace();
            std::copy_n(frame.begin() + 24, kHeaderBytes, pending->begin());
        }
        if (bigEndian32(frame.data() + 4) != 0) {  // a commit: the database's size after it
            content.commits = true;
            if (pending) content.header = pending;
        }
    }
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

// A connection that reads the store file alone, as it stands: SQLite then neither opens nor makes a file
// beside it and takes no lock. Its descriptor goes back through SQLite's own file layer, which keeps it
// open while another connection of this process holds a lock on the file.
class FileAlone {
  public:
    explicit FileAlone(const std::string& fileName) {
        sqlite3* raw = nullptr;
        const int opened =
            sqlite3_open_v2(fileUri(fileName).c_str(), &raw,
                            SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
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
    [[noreturn]] void fail() { throw StoreError::sql(sqlite3_errmsg(db_.get())); }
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

// An unmarked database is a store of ours when it holds our two tables with their columns, nothing of
// another program's, a schema version in `meta` and no version of its own in the header.
bool unmarkedStore(FileAlone& file) {
    if (file.integer("PRAGMA user_version") != 0) return false;
    bool others = false;
    std::set<std::string> tables;
    file.each("SELECT type, tbl_name FROM sqlite_master", [&](sqlite3_stmt* st) {
        const std::string type = text(st, 0), table = text(st, 1);
        if (table.starts_with("sqlite_")) return;  // SQLite's own, such as its statistics
        if ((type != "table" && type != "index") || !ownTables().contains(table)) others = true;
        if (type == "table") tables.insert(table);
    });
    if (others || tables.size() != ownTables().size()) return false;
    for (const auto& [table, columns] : ownTables()) {
        std::set<std::string> found;
        file.each(
            "SELECT name FROM pragma_table_info(?)", [&](sqlite3_stmt* st) { found.insert(text(st, 0)); },
            table);
        for (const auto& column : columns)
            if (!found.contains(column)) return false;
    }
    bool version = false;
    file.each("SELECT value FROM meta WHERE key = 'schema_version'",
              [&](sqlite3_stmt* st) { version = isVersion(text(st, 0)); });
    return version;
}

}  // namespace

Verdict inspect(const std::string& fileName) {
    Verdict verdict;
    struct stat st {};
    if (::stat(fileName.c_str(), &st) != 0) throw StoreError::open(Error::fromErrno(fileName).message());
    const std::string walName = fileName + "-wal";
    if (st.st_size == 0) {
        // SQLite would delete a log beside an empty file; one with commits is another program's.
        verdict.kind = readWal(walName).commits ? Kind::foreign : Kind::fresh;
        return verdict;
    }
    FileAlone file(fileName);
    // Read first: a file that is no database says so before anything else is looked at.
    const std::int64_t mark = file.integer("PRAGMA application_id");
    if (mark == kApplicationId) {
        verdict.kind = Kind::marked;
        return verdict;
    }
    // The log may hold a newer page 1, with the mark that a store made before it was first copied into
    // the file carries there.
    const WalContent wal = readWal(walName);
    verdict.walHasCommits = wal.commits;
    const std::int64_t effective =
        wal.header ? static_cast<std::int32_t>(bigEndian32(wal.header->data() + kApplicationIdAt)) : mark;
    if (effective == kApplicationId) {
        verdict.kind = Kind::marked;
        return verdict;
    }
    // What is unmarked is judged by its schema, which only the file itself shows without recovering it.
    if (effective != 0 || wal.commits || hotJournal(fileName + "-journal")) {
        verdict.kind = Kind::foreign;
        return verdict;
    }
    verdict.kind = unmarkedStore(file) ? Kind::unmarked : Kind::foreign;
    return verdict;
}

}  // namespace roomtrace::StoreFileCheck
