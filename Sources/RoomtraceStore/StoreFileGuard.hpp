#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "Error.hpp"
#include "Result.hpp"
#include "StoreFileCheck.hpp"
#include "UniqueFd.hpp"

// What the store does to its file before and around SQLite's own opening of it: a file that is not a store
// of ours is refused before SQLite reads (and recovers) it, a name is never followed elsewhere between the
// look and the opening, and the store and its journals stay private. Failures are the store's errors
// (`EventStore::StoreError`), each with its exact text.
namespace roomtrace::StoreFileGuard {

// A descriptor that only names a file (O_PATH). Closing a descriptor that was opened for reading or
// writing would drop every POSIX lock this process holds on the file, SQLite's own locks of any open
// connection among them; closing one of these drops nothing.
using PathDescriptor = UniqueFd;

// The store file as found before SQLite opens it.
struct StoreFile {
    PathDescriptor file;
    dev_t device = 0;
    ino_t inode = 0;
    bool made = false;  // made here, private from the start
    bool link = false;  // the name is a symbolic link
};

// SQLite reads some names specially: "" is a temporary database, ":memory:" one in memory, and
// "file:..." a URI with options. A relative path is given with "./" in front, so that every path names
// the file it spells.
std::string plainFileName(const std::string& path);

// Finds the store file, so that its mode is changed on the file itself: never through a name that a link
// or another program may point elsewhere, and never on a file that is not a store. A new file is made here,
// private whatever the umask. A link to nothing or to an empty file is refused, since SQLite would make a
// store of whatever it names; so is what is no file at all (a FIFO would block every read for good). A name
// that cannot be looked at or made is refused with the reason the system gives for it (a folder missing
// or not writable, a file on the way, a folder where the file should be).
StoreFile find(const std::string& path);

// A store is written through its write-ahead log and that log's index beside it: where they do not exist
// yet, the folder must take new files.
void refuseUnwritable(const std::string& path);

// Refuses a store file that is not what was found before SQLite opened it, or not a database behind a
// link, or another program's database; makes the store file and its companions private. Says what the
// file is: a new store, a marked one or one made before stores were marked.
StoreFileCheck::Kind protect(const std::string& fileName, const StoreFile& file);

// The write-ahead log and shared-memory files beside the store, when they exist: private. A link there is
// refused.
void protectCompanions(const std::string& fileName);

// SQLite opens a file it may not write read-only without a word; a store that cannot be written is one
// that cannot be opened for recording, and says why.
std::string readOnlyReason(const std::string& path);

// Why SQLite could not open or first read the store: the file or a journal beside it that this process
// may not read, or the folder it may not make a journal in; else SQLite's own words, after the path.
std::string cannotOpenReason(const std::string& path, const std::string& message);

// Refuses what is no store to read: a name that is missing, a folder, no regular file, another program's
// database. Says whether the store is alone: no write-ahead log or index lies beside it, so no program has
// it open and no killed writer left a log to read through.
bool checkToRead(const std::string& fileName);

// Whether an existing store file is one this process may only read: the file, a journal beside it, or
// (where the journals do not exist yet) the folder they would be made in may not be written. False for a
// name that is no regular file, which opening for writing makes or refuses.
bool onlyReadable(const std::string& path);

// Makes the folder of the store file `path` and every missing folder above it, private when made here.
// With `own` (the folder this system keeps its store in, which belongs to it alone) the folder is made
// private also when it existed; a folder of another owner keeps its mode all the same. Says why the folder
// could not be made, in words.
Result<void> makeFolder(const std::string& path, bool own);

}  // namespace roomtrace::StoreFileGuard
