#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace roomtrace::StoreFileCheck {

// Marks a store file as this system's in the database header ("Stgw"), so that a file of another program
// is never taken for one.
constexpr std::int32_t kApplicationId = 0x53746777;

// What a file at the store's path is, judged before any connection of SQLite's reads it: SQLite recovers
// a database when it first reads it (it plays back or rolls back the journals beside it and deletes
// them), and a database that is not ours is not ours to recover.
enum class Kind {
    fresh,     // an empty file (0 bytes): a new store
    marked,    // our mark in the header as the database stands after its committed log
    unmarked,  // no mark, but a store of ours made before stores were marked
    foreign,   // another program's database, or one that cannot be judged without recovering it
};

struct Verdict {
    Kind kind = Kind::fresh;
    // The write-ahead log beside the file holds committed changes that are not in the file yet.
    bool walHasCommits = false;
    // A store of ours whose schema version is above the one this build writes: the version as stored.
    std::optional<std::string> newerVersion;
};

// Judges the database as SQLite would read it once recovered, without recovering it: the file with the
// pages of the write-ahead log's committed transactions laid over it, whatever a killed writer or a cut
// checkpoint left (a page copied into the file or not yet, frames torn at the log's end, a stale index
// beside it). Reads the file and the logs beside it with descriptors of its own (never one that, closed,
// would drop a lock of a connection of this process) and the schema through a connection of its own that
// opens no journal, makes no shared-memory file and takes no lock. Writes nothing anywhere. A store of ours
// has our tables, columns and indexes and nothing else; a newer one is told by `newerVersion` before
// anything of it is written. Throws the store's error when the file is no database ("store error: file is
// not a database") or a file beside it cannot be read.
Verdict inspect(const std::string& fileName);

// Another program's unfinished changes beside a store file that does not exist yet or is empty: a hot
// rollback journal or a write-ahead log with commits, which SQLite would delete on its first read.
bool othersChangesBeside(const std::string& fileName);

// The URI that has SQLite read the file alone as it stands ("immutable"): no journal beside it is read or
// made and no lock taken. Every byte of the name but the plainest is escaped, so that it never reads as
// an option or a host.
std::string fileUri(const std::string& fileName);

}  // namespace roomtrace::StoreFileCheck
