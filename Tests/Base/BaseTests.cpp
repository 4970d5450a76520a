#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "Folders.hpp"
#include "Result.hpp"
#include "Support/TestEnv.hpp"
#include "UniqueFd.hpp"

using namespace roomtrace;

namespace {

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Each way an owner can give up its descriptor leaves exactly one owner, or none: the descriptor is closed
// once, when the last owner lets go, and never while another still holds it.
TEST(UniqueFd, ClosesOnceWhateverWayTheDescriptorLeaves) {
    struct Case {
        const char* how;
        void (*act)(UniqueFd& owner, UniqueFd& other);
        bool ownerValid, otherValid;
    } cases[] = {
        {"moved out", [](UniqueFd& owner, UniqueFd& other) { other = std::move(owner); }, false, true},
        {"moved onto itself",
         [](UniqueFd& owner, UniqueFd&) {
             UniqueFd& same = owner;
             owner = std::move(same);
         },
         true, false},
        {"reset", [](UniqueFd& owner, UniqueFd&) { owner.reset(); }, false, false},
        {"released", [](UniqueFd& owner, UniqueFd& other) { other.reset(owner.release()); }, false, true},
    };
    for (const auto& c : cases) {
        PipeEnds ends = PipeEnds::make();
        ASSERT_TRUE(ends.read && ends.write) << c.how;
        const int fd = ends.read.get();
        UniqueFd other;
        c.act(ends.read, other);
        EXPECT_EQ(ends.read.valid(), c.ownerValid) << c.how;
        EXPECT_EQ(other.valid(), c.otherValid) << c.how;
        EXPECT_EQ(isOpen(fd), c.ownerValid || c.otherValid) << c.how;
        other.reset();
        ends.read.reset();
        EXPECT_FALSE(isOpen(fd)) << c.how;
    }
}

// Owners go away between a failed call and the reading of its errno.
TEST(UniqueFd, ClosingKeepsErrno) {
    UniqueFd fd(::open("/", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    errno = ENOENT;
    fd.reset(-1);
    EXPECT_EQ(errno, ENOENT);
}

TEST(Error, FromErrnoGivesTheCLibraryText) {
    EXPECT_EQ(Error::fromErrno("cannot open /x", ENOENT).message(),
              "cannot open /x: No such file or directory");
    EXPECT_EQ(Error::fromErrno("", EACCES).message(), "Permission denied");
}

// Every folder made gets the mode asked for: a shared one less the umask's bits, a private one exactly
// (parents included) whatever the umask; folders that were there keep theirs; what stands in the way is
// the system's reason.
TEST(Folders, MakeGivesEveryFolderItMakesTheModeAndKeepsTheOthers) {
    TempDir dir;
    ::mkdir((dir / "kept").c_str(), 0751);
    ::chmod((dir / "kept").c_str(), 0751);
    test::writeFile(dir / "file", "x");
    struct Case {
        const char* what;
        std::filesystem::path folder;
        mode_t mode, umask;
        std::vector<std::pair<std::filesystem::path, unsigned>> modes;
        Result<void> result = {};
    } cases[] = {
        {"shared", dir / "s/a/b", Folders::sharedMode, 0, {{dir / "s", 0755}, {dir / "s/a/b", 0755}}},
        {"shared, umask 027",
         dir / "u/a",
         Folders::sharedMode,
         027,
         {{dir / "u", 0750}, {dir / "u/a", 0750}}},
        {"private", dir / "p/a/b", Folders::privateMode, 0277, {{dir / "p", 0700}, {dir / "p/a/b", 0700}}},
        {"below one that exists",
         dir / "kept/x",
         Folders::privateMode,
         0,
         {{dir / "kept", 0751}, {dir / "kept/x", 0700}}},
        {"below a file", dir / "file/x", Folders::privateMode, 0, {}, Error("Not a directory")},
    };
    for (const auto& c : cases) {
        const mode_t old = ::umask(c.umask);
        const Result<void> made = Folders::make(c.folder, c.mode);
        ::umask(old);
        EXPECT_EQ(made, c.result) << c.what;
        for (const auto& [path, mode] : c.modes)
            EXPECT_EQ(test::fileMode(path), mode) << c.what << ": " << path;
    }
    // A private folder that was there already is made private.
    ASSERT_TRUE(Folders::makePrivate(dir / "kept"));
    EXPECT_EQ(test::fileMode(dir / "kept"), 0700u);
}

}  // namespace
