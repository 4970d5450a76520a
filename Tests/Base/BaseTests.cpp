#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "Result.hpp"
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

}  // namespace
