// The one-copy lock in a runtime folder of the test's own: its file goes with the copy that held it, and a
// start that waited for an ending copy holds the lock on the file at the path, not on one the ending copy
// removed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "SingleInstance.hpp"
#include "Support/TestEnv.hpp"
#include "UniqueFd.hpp"

namespace roomtrace::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Whether an open of the path finds its lock taken.
bool lockTaken(const fs::path& lock) {
    const UniqueFd fd(::open(lock.c_str(), O_RDWR | O_CLOEXEC));
    return fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0;
}

TEST(SingleInstance, TheLockFileGoesWithTheCopyThatHeldIt) {
    TempDir dir;
    const fs::path folder = dir / "runtime", lock = folder / SingleInstance::lockName;
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0700);
    auto claim = SingleInstance::claim(folder, 2s);
    ASSERT_TRUE(claim && claim->first);
    EXPECT_TRUE(lockTaken(lock));
    // While it is held, a start that gets no answer gives up, and removes nothing.
    auto refused = SingleInstance::claim(folder, 100ms);
    EXPECT_FALSE(refused);
    EXPECT_TRUE(lockTaken(lock));
    claim->first.reset();
    EXPECT_FALSE(fs::exists(lock));
    EXPECT_TRUE(fs::is_empty(folder));
}

TEST(SingleInstance, AStartThatWaitedHoldsTheFileAtThePath) {
    TempDir dir;
    const fs::path folder = dir / "runtime", lock = folder / SingleInstance::lockName;
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0700);
    // A copy that holds the lock ends just after the start opened the file: as a copy does, it removes
    // the file while it holds the lock, then lets the lock go. The lock the start ends with must be on
    // the file at the path, so that the next start finds it taken.
    UniqueFd ending(::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_EQ(::flock(ending.get(), LOCK_EX), 0);
    int opens = 0;
    auto claim = SingleInstance::claim(folder, 10s, [&] {
        if (++opens > 1) return;
        ::unlink(lock.c_str());
        ending.reset();
    });
    ASSERT_TRUE(claim && claim->first);
    EXPECT_TRUE(lockTaken(lock));
    claim->first.reset();
    EXPECT_FALSE(fs::exists(lock));
}

}  // namespace
}  // namespace roomtrace::test
