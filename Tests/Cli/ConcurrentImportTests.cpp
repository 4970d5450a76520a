// Two imports of different logs into one store at the same moment keep both logs' events, and the store
// stays whole. (An import killed midway is covered by the import crash tests.)
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Support/RunProcess.hpp"
#include "Support/TestEnv.hpp"

extern char** environ;

using namespace roomtrace;
using roomtrace::test::runProcess;
using roomtrace::test::writeFile;

namespace {

std::string cliPath() { return test::bundleProgram("roomtrace-cli"); }

// An agent log of `lines` lines over a few hours, with repeats in one millisecond so that numbering
// matters, and a different device name per `tag` so that two logs hold different events.
std::string agentLog(int lines, const std::string& tag) {
    std::string text;
    text.reserve(static_cast<std::size_t>(lines) * 90);
    char buffer[256];
    for (int i = 0; i < lines; ++i) {
        const int second = i / 7;
        std::snprintf(buffer, sizeof buffer,
                      "2025-03-14 %02d:%02d:%02d.%03d\t%s\t%s %d\t0x14%06x\tbus14\t1234:%04x\t0x1%08x\n",
                      10 + second / 3600, second / 60 % 60, second % 60, (i / 2) % 1000,
                      i % 3 ? "JOIN" : "LEAVE", tag.c_str(), i % 50, i % 4096, i % 97, i % 1000);
        text += buffer;
    }
    return text;
}

// Every stored row in a fixed order, as one text.
std::string rows(const std::string& store) {
    sqlite3* db = nullptr;
    std::string out;
    if (sqlite3_open_v2(store.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return "cannot open";
    }
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT printf('%.3f', t), source, kind, fields, seq FROM events "
                       "ORDER BY t, source, kind, fields, seq",
                       -1, &statement, nullptr);
    while (statement && sqlite3_step(statement) == SQLITE_ROW) {
        for (int c = 0; c < 5; ++c) {
            const auto* text = sqlite3_column_text(statement, c);
            out += text ? reinterpret_cast<const char*>(text) : "NULL";
            out += c < 4 ? '|' : '\n';
        }
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return out;
}

std::string integrity(const std::string& store) {
    sqlite3* db = nullptr;
    std::string result = "cannot open";
    if (sqlite3_open_v2(store.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW)
            result = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return result;
}

// Starts the tool with its output going to `errors`, to show when it fails.
pid_t start(const std::vector<std::string>& args, const std::string& errors) {
    std::vector<char*> argv;
    const std::string program = cliPath();
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    const int failed = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return failed ? -1 : pid;
}

int waitFor(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

}  // namespace

TEST(ConcurrentImport, TwoImportsAtOnceEndWithTheUnion) {
    TempDir dir;
    const auto cc = (dir / "none.log").string();
    const auto logA = (dir / "a.log").string(), logB = (dir / "b.log").string();
    writeFile(logA, agentLog(6'000, "Keys"));
    writeFile(logB, agentLog(6'000, "Pads"));

    const auto single = (dir / "single.sqlite").string();
    ASSERT_EQ(runProcess(cliPath(), {"import", "--store", single, "--log", logA, "--cc", cc}).status, 0);
    ASSERT_EQ(runProcess(cliPath(), {"import", "--store", single, "--log", logB, "--cc", cc}).status, 0);
    const std::string expected = rows(single);

    const auto shared = (dir / "shared.sqlite").string();
    // The store exists before both start, so neither races to create its schema.
    ASSERT_EQ(runProcess(cliPath(), {"count", "--store", shared}).status, 0);
    const auto errorsA = (dir / "a.err").string(), errorsB = (dir / "b.err").string();
    const pid_t a = start({"import", "--store", shared, "--log", logA, "--cc", cc}, errorsA);
    const pid_t b = start({"import", "--store", shared, "--log", logB, "--cc", cc}, errorsB);
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    const int statusA = waitFor(a), statusB = waitFor(b);
    EXPECT_TRUE(WIFEXITED(statusA) && WEXITSTATUS(statusA) == 0) << test::readFile(errorsA);
    EXPECT_TRUE(WIFEXITED(statusB) && WEXITSTATUS(statusB) == 0) << test::readFile(errorsB);
    EXPECT_EQ(integrity(shared), "ok");
    EXPECT_TRUE(rows(shared) == expected) << "two imports at once did not keep both logs' events";
}
