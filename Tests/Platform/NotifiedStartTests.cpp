#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>

#include "Platform/linux/live/NotifiedStart.hpp"
#include "Support/RunProcess.hpp"
#include "Support/TestEnv.hpp"
#include "Support/Wait.hpp"

using namespace roomtrace;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(NotifiedStart, ProgramThatCannotBeRunSaysWhy) {
    TempDir dir;
    auto outcome = notifiedstart::start((dir / "no-such-program").string(), dir.path().string(), 10s);
    EXPECT_EQ(outcome.kind, notifiedstart::Outcome::Kind::notStarted);
    EXPECT_EQ(outcome.error, ENOENT);
}

// A program that neither says it is ready nor ends within the limit is not left running.
TEST(NotifiedStart, ProgramThatStaysSilentIsStoppedAtTheLimit) {
    TempDir dir;
    const fs::path script = dir / "silent", pidFile = dir / "pid";
    test::writeFile(script, "#!/bin/sh\necho $$ >" + pidFile.string() + ".new\nmv " + pidFile.string() +
                                ".new " + pidFile.string() + "\nexec sleep 60\n");
    fs::permissions(script, fs::perms::owner_all);
    auto outcome = notifiedstart::start(script.string(), dir.path().string(), 3s);
    EXPECT_EQ(outcome.kind, notifiedstart::Outcome::Kind::silent);
    ASSERT_TRUE(test::waitUntil([&] { return fs::exists(pidFile); })) << "the program never ran";
    const pid_t pid = std::stoi(test::readFile(pidFile));
    EXPECT_TRUE(test::waitUntil([&] { return test::processEnded(pid); })) << "the silent program still runs";
    if (!test::processEnded(pid)) ::kill(pid, SIGKILL);
}
