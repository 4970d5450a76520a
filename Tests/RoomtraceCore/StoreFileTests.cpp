#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "EventStore.hpp"
#include "Support/TestEnv.hpp"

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
