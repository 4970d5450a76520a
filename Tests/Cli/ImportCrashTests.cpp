#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "EventStore.hpp"
#include "Support/RunProcess.hpp"
#include "Support/TestEnv.hpp"

using namespace roomtrace;

extern char** environ;

namespace importCrashTests {

namespace {
std::string integrity(const std::string& path) {
    sqlite3* db = nullptr;
    // Read-write, as the programs open it: what a killed writer left in the write-ahead log is recovered.
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr);
    std::string result =
        sqlite3_step(st) == SQLITE_ROW ? reinterpret_cast<const char*>(sqlite3_column_text(st, 0)) : "";
    sqlite3_finalize(st);
    sqlite3_close(db);
    return result;
}
}  // namespace

// kill -9 at any moment of an import leaves a store that is whole, holding all of the log or none of it,
// and the next import completes it.
TEST(CliImportCrash, KilledAtAnyMomentLeavesTheStoreWholeAndTheNextImportCompletes) {
    TempDir dir;
    auto log = dir / "hubtrail.log";
    {
        std::FILE* out = std::fopen(log.c_str(), "w");
        char line[128];
        for (int i = 0; i < 100000; ++i) {
            int ms = i * 7;
            std::snprintf(line, sizeof line, "2025-03-14 %02d:%02d:%02d.%03d\tLOAD\t%d\t/dev/x\n",
                          8 + ms / 3600000, ms / 60000 % 60, ms / 1000 % 60, ms % 1000, i % 5);
            std::fputs(line, out);
            if (i % 1000 == 0) std::fputs(line, out);  // a repeat now and then
        }
        std::fclose(out);
    }
    const std::string cli = test::bundleProgram("roomtrace-cli");
    auto args = [&](const std::string& store) {
        return std::vector<std::string>{"import",     "--store", store,         "--log",
                                        log.string(), "--cc",    "/nonexistent"};
    };
    auto reference = (dir / "reference.sqlite").string();
    ASSERT_EQ(test::runProcess(cli, args(reference)).status, 0);
    auto expected = EventStore(reference).events(0, 2e9);
    ASSERT_EQ(expected.size(), 100100u);

    int interrupted = 0;
    for (int delayMs : {10, 40, 100, 250, 500}) {
        auto store = (dir / ("killed" + std::to_string(delayMs) + ".sqlite")).string();
        auto argText = args(store);
        argText.insert(argText.begin(), cli);
        std::vector<char*> argv;
        for (auto& a : argText) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        ASSERT_EQ(posix_spawn(&pid, cli.c_str(), nullptr, nullptr, argv.data(), environ), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        if (std::filesystem::exists(store)) {
            EXPECT_EQ(integrity(store), "ok") << delayMs;
            auto count = EventStore(store).count();
            EXPECT_TRUE(count == 0 || count == 100100) << delayMs << " ms: " << count;
            interrupted += count == 0;
        } else {
            ++interrupted;
        }
        auto again = test::runProcess(cli, args(store));
        EXPECT_EQ(again.status, 0) << again.err;
        EXPECT_EQ(EventStore(store).events(0, 2e9), expected) << delayMs;
    }
    EXPECT_GT(interrupted, 0);  // the early kills met the import before its end
}

}  // namespace importCrashTests
