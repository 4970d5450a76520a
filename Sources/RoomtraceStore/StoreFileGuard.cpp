#include "StoreFileGuard.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <filesystem>

#include "EventStore.hpp"
#include "Folders.hpp"

namespace roomtrace::StoreFileGuard {

namespace {

constexpr mode_t kStoreMode = 0600;

// Sets the mode of the very file the descriptor names, never of what a name points at by then.
void setMode(const PathDescriptor& file) {
    ::chmod(("/proc/self/fd/" + std::to_string(file.get())).c_str(), kStoreMode);
}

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

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Why a folder could not be made, in words: when something that is not a folder stands on its path,
// which one; else the system's reason in lower case.
std::string folderCause(const std::filesystem::path& folder, const Error& error) {
    std::error_code ec;
    for (auto at = folder; !at.empty() && at != at.root_path(); at = at.parent_path()) {
        const auto status = std::filesystem::status(at, ec);
        if (std::filesystem::exists(status) && !std::filesystem::is_directory(status))
            return at.string() + " is a file, not a folder";
    }
    std::string cause = error.message();
    if (!cause.empty()) cause[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(cause[0])));
    return cause;
}

}  // namespace

std::string plainFileName(const std::string& path) {
    if (path.empty() || path.front() == '/') return path;
    return "./" + path;
}

StoreFile find(const std::string& path) {
    StoreFile found;
    struct stat st {};
    // A journal with changes beside no file is another program's unfinished work on a database it is
    // still making: making a store here would have SQLite delete it.
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT && StoreFileCheck::othersChangesBeside(path))
        throw foreignDatabase(path);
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

void refuseUnwritable(const std::string& path) {
    if (::access(path.c_str(), W_OK) != 0) throw cannotOpen(path);
    const std::string folder = journalFolder(path);
    const std::string real = resolvedName(path);
    if ((!exists(real + "-wal") || !exists(real + "-shm")) && ::access(folder.c_str(), W_OK) != 0)
        throw cannotOpen(folder);
}

StoreFileCheck::Kind protect(const std::string& fileName, const StoreFile& file) {
    // The file SQLite opened is the one found: the name was not pointed elsewhere meanwhile.
    struct stat opened {};
    if (::stat(fileName.c_str(), &opened) != 0 || opened.st_dev != file.device || opened.st_ino != file.inode)
        throw EventStore::StoreError::open(fileName + " was replaced while it was being opened");
    // Reading may open the journals: one that is a link is refused first.
    for (auto suffix : {"-wal", "-shm", "-journal"}) refuseLinkedCompanion(fileName + suffix);
    auto kind = StoreFileCheck::Kind::fresh;
    if (!file.made) {
        // Judged before SQLite reads the file (and recovers what lies beside it) and before any mode is
        // touched.
        StoreFileCheck::Verdict verdict;
        try {
            verdict = StoreFileCheck::inspect(resolvedName(fileName));
        } catch (const EventStore::StoreError&) {
            if (file.link) throw linkedElsewhere(fileName);
            throw;
        }
        kind = verdict.kind;
        if (kind == StoreFileCheck::Kind::foreign)
            throw file.link ? linkedElsewhere(fileName) : foreignDatabase(fileName);
        // A newer store of ours is refused before anything of it, its mode included, is changed.
        EventStore::refuseNewer(verdict.newerVersion, fileName);
    }
    protectCompanions(fileName);
    if (!file.made) setMode(file.file);
    return kind;
}

void protectCompanions(const std::string& fileName) {
    for (auto suffix : {"-wal", "-shm"}) protectCompanion(fileName + suffix);
}

std::string readOnlyReason(const std::string& path) {
    if (::access(path.c_str(), W_OK) != 0) return Error::fromErrno(path).message();
    return path + ": " + sqlite3_errstr(SQLITE_READONLY);
}

std::string cannotOpenReason(const std::string& path, const std::string& message) {
    const std::string real = resolvedName(path);
    for (const auto& name : {path, real + "-wal", real + "-shm"})
        if (exists(name) && ::access(name.c_str(), R_OK) != 0) return Error::fromErrno(name).message();
    const std::string folder = journalFolder(path);
    if (::access(folder.c_str(), W_OK) != 0) return Error::fromErrno(folder).message();
    return path + ": " + message;
}

bool checkToRead(const std::string& fileName) {
    struct stat st {};
    if (::stat(fileName.c_str(), &st) != 0) throw cannotOpen(fileName);
    if (S_ISDIR(st.st_mode)) throw cannotOpen(fileName, EISDIR);
    if (!S_ISREG(st.st_mode)) throw EventStore::StoreError::open(fileName + " is not a regular file");
    // SQLite would only say it was "unable to open database file".
    if (::access(fileName.c_str(), R_OK) != 0) throw cannotOpen(fileName);
    const std::string real = resolvedName(fileName);
    const StoreFileCheck::Verdict verdict = StoreFileCheck::inspect(real);
    if (verdict.kind == StoreFileCheck::Kind::foreign) throw foreignDatabase(fileName);
    EventStore::refuseNewer(verdict.newerVersion, fileName);
    return !exists(real + "-wal") && !exists(real + "-shm");
}

bool onlyReadable(const std::string& path) {
    const std::string fileName = plainFileName(path);
    struct stat st {};
    if (path.empty() || ::stat(fileName.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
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
    return !writable;
}

Result<void> makeFolder(const std::string& path, bool own) {
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    if (folder.empty()) return {};
    auto made = own ? Folders::makePrivate(folder) : Folders::make(folder, Folders::privateMode);
    if (made) return {};
    return Error("Cannot make the store's folder " + folder.string() + ": " +
                 folderCause(folder, made.error()));
}

}  // namespace roomtrace::StoreFileGuard
