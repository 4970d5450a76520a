#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "EventStore.hpp"
#include "Support/LargestSize.hpp"
#include "Support/RunProcess.hpp"
#include "Support/Spawn.hpp"
#include "Support/TestEnv.hpp"
#include "Support/Wait.hpp"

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

// Starts `program` with `args` and returns its process id, 0 when it could not be started.
pid_t start(const std::string& program, std::vector<std::string> args) {
    args.insert(args.begin(), program);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    return posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) == 0 ? pid : 0;
}
}  // namespace

// kill -9 at any moment of an import leaves a store that is whole, holding the log's rows up to a piece
// committed, and the next import completes it.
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
        const pid_t pid = start(cli, args(store));
        ASSERT_GT(pid, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        if (std::filesystem::exists(store)) {
            EXPECT_EQ(integrity(store), "ok") << delayMs;
            // The import commits its rows in pieces, in the log's order, to keep its write-ahead log small:
            // the store holds the log's first rows, every one whole.
            auto stored = EventStore(store).events(0, 2e9);
            EXPECT_LE(stored.size(), expected.size()) << delayMs;
            EXPECT_TRUE(std::equal(stored.begin(), stored.end(), expected.begin())) << delayMs << " ms";
            interrupted += stored.size() < expected.size();
        } else {
            ++interrupted;
        }
        auto again = test::runProcess(cli, args(store));
        EXPECT_EQ(again.status, 0) << again.err;
        EXPECT_EQ(EventStore(store).events(0, 2e9), expected) << delayMs;
    }
    EXPECT_GT(interrupted, 0);  // the early kills met the import before its end
}

namespace {
// An agent log of `lines` lines, a line every 50 ms, of the kinds a studio writes most.
void writeStudioLog(const std::string& path, int lines) {
    std::ofstream out(path, std::ios::binary);
    char line[256];
    for (int i = 0; i < lines; ++i) {
        const int ms = i * 50;
        const int s = ms / 1000;
        std::snprintf(line, sizeof line,
                      "2026-03-02 %02d:%02d:%02d.%03d\tLOAD\t%d.%02d\t%d\t%d\t%d\tLogic Pro\t%d\n", s / 3600,
                      s / 60 % 60, s % 60, ms % 1000, i % 4, i % 100, i % 97, i % 89, i % 83, i % 60000);
        out << line;
    }
}

std::vector<std::string> importArgs(const TempDir& dir, const std::string& store) {
    return {"import",
            "--store",
            store,
            "--log",
            (dir / "hubtrail.log").string(),
            "--cc",
            (dir / "none.log").string()};
}
}  // namespace

// A long import keeps the store's write-ahead log as the application keeps its own: the log starts over
// once it holds 4,000 pages (16 MB) instead of growing to the store's size, and nothing of it is left
// when the import ends.
TEST(CliImportLog, LongImportKeepsTheWriteAheadLogSmall) {
    TempDir dir;
    writeStudioLog((dir / "hubtrail.log").string(), 250'000);
    const std::string store = (dir / "events.sqlite").string();
    test::LargestSize wal(store + "-wal");
    auto r = test::runProcess(test::bundleProgram("roomtrace-cli"), importArgs(dir, store));
    const long long largest = wal.stop();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "read 250000 events, 250000 new, store holds 250000\n");
    const long long bound = (16 << 20) + (8 << 20);  // those pages and a piece's, with room to spare
    EXPECT_GT(test::sizeOf(store), 2 * bound) << "a store much larger than the bound";
    EXPECT_LE(largest, bound) << "the log grew past 4,000 pages and a piece";
    EXPECT_EQ(test::sizeOf(store + "-wal"), 0) << "nothing of the log is left";
}

// kill -9 of a long import, each time while a checkpoint writes into the store file: `count` answers
// after every kill, with no fewer rows than before, and the last import completes the store.
TEST(CliImportLog, KilledWhileCheckpointingTheStoreStillCounts) {
    TempDir dir;
    writeStudioLog((dir / "hubtrail.log").string(), 250'000);
    const std::string store = (dir / "events.sqlite").string();
    const std::string cli = test::bundleProgram("roomtrace-cli");
    long long before = -1;
    std::int64_t counted = 0;
    int killedWhileWriting = 0;
    for (int round = 0; round < 6; ++round) {
        const pid_t pid = start(cli, importArgs(dir, store));
        ASSERT_GT(pid, 0);
        // The store file grows: a checkpoint is copying pages into it right now.
        const long long from = std::max(test::sizeOf(store), before);
        bool exited = false;
        const bool writing = test::waitUntil(
            [&] {
                exited = exited || ::waitpid(pid, nullptr, WNOHANG) == pid;
                return exited || test::sizeOf(store) > from;
            },
            std::chrono::seconds(60), std::chrono::milliseconds(1));
        ASSERT_TRUE(writing) << round;
        if (!exited) {
            killedWhileWriting += ::kill(pid, SIGKILL) == 0;
            ::waitpid(pid, nullptr, 0);
        }
        before = test::sizeOf(store);
        auto count = test::runProcess(cli, {"count", "--store", store});
        ASSERT_EQ(count.status, 0) << round << ": " << count.err;
        const std::int64_t now = std::stoll(count.out);
        EXPECT_GE(now, counted) << round;
        counted = now;
    }
    EXPECT_GT(killedWhileWriting, 0);
    auto last = test::runProcess(cli, importArgs(dir, store));
    ASSERT_EQ(last.status, 0) << last.err;
    EXPECT_TRUE(last.out.ends_with("store holds 250000\n")) << last.out;
}

// Under a file-size limit (ulimit -f, LimitFSIZE=) an import is not ended by SIGXFSZ: it says the cause
// and fails, counts as new the pieces it kept, and leaves a whole store that the next import completes.
TEST(CliImportLog, FileSizeLimitFailsWithItsCauseAndKeepsTheRowsCommitted) {
    TempDir dir;
    writeStudioLog((dir / "hubtrail.log").string(), 250'000);
    const std::string store = (dir / "events.sqlite").string();
    const std::string cli = test::bundleProgram("roomtrace-cli");
    const auto out = dir / "out", err = dir / "err";
    std::vector<std::string> args = importArgs(dir, store);
    args.insert(args.begin(), cli);
    const pid_t pid =
        test::spawn(args, {.output = out.string(), .errors = err.string(), .fileSizeLimit = 12 << 20});
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_TRUE(
        test::waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(120)));
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(test::readFile(err), "roomtrace-cli: store error: disk I/O error (File too large)\n");
    EXPECT_EQ(integrity(store), "ok");
    const std::size_t kept = EventStore(store).events(0, 2e9).size();
    EXPECT_GT(kept, 0u);
    EXPECT_LT(kept, 250'000u);
    EXPECT_EQ(test::readFile(out), "read 250000 events, " + std::to_string(kept) + " new, store holds " +
                                       std::to_string(kept) + "\n");
    auto again = test::runProcess(cli, importArgs(dir, store));
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out,
              "read 250000 events, " + std::to_string(250'000 - kept) + " new, store holds 250000\n");
}

}  // namespace importCrashTests
