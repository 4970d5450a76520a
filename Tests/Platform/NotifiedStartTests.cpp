/*
 * Checks how the outcome of starting a program reaches its caller: one that cannot be run gives
 * the error, one that stays silent is stopped at the limit. The programs and the waits are real,
 * but the limit runs on a clock turned by hand, so the tests drive the loop from inside waitUntil
 * and only advance uses up the limit.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>

#include "Platform/ManualEventLoop.hpp"
#include "Platform/linux/live/NotifiedStart.hpp"
#include "Support/RunProcess.hpp"
#include "Support/TestEnv.hpp"
#include "Support/Wait.hpp"

using namespace roomtrace;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Starts the program and turns `loop` until the outcome comes, reading what the program and its starter
// say as it comes; the limit, on the loop's clock, does not pass.
notifiedstart::Outcome startNow(ManualEventLoop& loop, const fs::path& program, const fs::path& folder,
                                std::chrono::milliseconds limit) {
    std::optional<notifiedstart::Outcome> outcome;
    notifiedstart::Start start(loop, program.string(), folder.string(), limit,
                               [&](notifiedstart::Outcome got) { outcome = std::move(got); });
    // The 20 s are real time and only bound the test. runReady takes in what has arrived, and
    // advance(0) runs work already due without moving the clock.
    test::waitUntil([&] { return outcome.has_value(); }, 20s,
                    [&] {
                        loop.runReady(10ms);
                        loop.advance(0);
                    });
    return outcome.value_or(notifiedstart::Outcome{});
}

}  // namespace

TEST(NotifiedStart, ProgramThatCannotBeRunSaysWhy) {
    TempDir dir;
    ManualEventLoop loop;
    auto outcome = startNow(loop, dir / "no-such-program", dir.path(), 10s);
    EXPECT_EQ(outcome.kind, notifiedstart::Outcome::Kind::notStarted);
    EXPECT_EQ(outcome.error, ENOENT);
}

// A program that neither says it is ready nor ends within the limit is not left running.
TEST(NotifiedStart, ProgramThatStaysSilentIsStoppedAtTheLimit) {
    TempDir dir;
    const fs::path script = dir / "silent", pidFile = dir / "pid";
    // The number is written under another name and then moved, so once the pid file exists it is
    // whole. exec keeps the shell's process id, so that number is also the sleeping program's.
    test::writeFile(script, "#!/bin/sh\necho $$ >" + pidFile.string() + ".new\nmv " + pidFile.string() +
                                ".new " + pidFile.string() + "\nexec sleep 60\n");
    fs::permissions(script, fs::perms::owner_all);
    ManualEventLoop loop;
    std::optional<notifiedstart::Outcome> outcome;
    notifiedstart::Start start(loop, script.string(), dir.path().string(), 3s,
                               [&](notifiedstart::Outcome got) { outcome = std::move(got); });
    ASSERT_TRUE(test::waitUntil([&] { return fs::exists(pidFile); }, 10s, [&] { loop.runReady(10ms); }))
        << "the program never ran";
    loop.runReady(10ms);
    // The clock has not moved since the start, so this stops 1 ms short of the 3 s limit and the
    // next step reaches it.
    loop.advance(2.999);
    EXPECT_FALSE(outcome);
    loop.advance(0.001);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->kind, notifiedstart::Outcome::Kind::silent);
    const pid_t pid = std::stoi(test::readFile(pidFile));
    EXPECT_TRUE(test::waitUntil([&] { return test::processEnded(pid); })) << "the silent program still runs";
    if (!test::processEnded(pid)) ::kill(pid, SIGKILL);
}
