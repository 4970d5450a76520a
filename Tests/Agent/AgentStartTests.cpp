#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <regex>
#include <thread>

#include "Agent/AgentProcess.hpp"
#include "Support/RunProcess.hpp"
#include "Support/TestEnv.hpp"
#include "UniqueFd.hpp"

using namespace roomtrace::agent::test;
using roomtrace::test::bundleProgram;
using roomtrace::test::readFile;
using roomtrace::test::writeFile;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> kindsOf(const std::string& log) {
    std::vector<std::string> kinds;
    std::size_t at = 0;
    while (at < log.size()) {
        auto nl = log.find('\n', at);
        std::string line = log.substr(at, nl - at);
        auto tab = line.find('\t');
        auto next = line.find('\t', tab + 1);
        kinds.push_back(tab == std::string::npos
                            ? ""
                            : line.substr(tab + 1, next == std::string::npos ? next : next - tab - 1));
        if (nl == std::string::npos) break;
        at = nl + 1;
    }
    return kinds;
}

// Every line of the log is whole: a time, a keyword, and a newline at its end.
void expectWholeLines(const std::string& log) {
    ASSERT_TRUE(log.empty() || log.ends_with("\n")) << log.substr(log.size() > 200 ? log.size() - 200 : 0);
    std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\t[A-Z0-9_]+(\t[^\n]*)?)");
    std::size_t at = 0;
    while (at < log.size()) {
        auto nl = log.find('\n', at);
        EXPECT_TRUE(std::regex_match(log.substr(at, nl - at), line)) << log.substr(at, nl - at);
        at = nl + 1;
    }
}

struct AgentStart : ::testing::Test {
    TempDir dir;
    fs::path err = dir / "agent.err";
    std::string studio = (dir / "studio.json").string();
    std::string cc = (dir / "cc.log").string();
    void SetUp() override {
        writeFile(studio, readFile(std::string(ROOMTRACE_FIXTURES) + "/agent/quiet.json"));
    }
    std::map<std::string, const char*> env(std::map<std::string, const char*> extra) {
        std::map<std::string, const char*> e{
            {"ROOMTRACE_SIM", studio.c_str()}, {"HUBTRAIL_CC", cc.c_str()},    {"HUBTRAIL_DIR", nullptr},
            {"HUBTRAIL_NO_MIDI", nullptr},     {"HUBTRAIL_NO_AUDIO", nullptr}, {"HUBTRAIL_OV_FILE", nullptr}};
        for (const auto& [k, v] : extra) e[k] = v;
        return e;
    }
    // Starts the agent, waits for its start-up to end (the last PRESENT line), stops it.
    std::string runOnce(const std::string& program, const fs::path& log,
                        std::map<std::string, const char*> extra = {}) {
        AgentProcess agent(program, env(extra), err);
        bool started = waitUntil([&] { return readFile(log).find("\tPRESENT\t") != std::string::npos; });
        EXPECT_TRUE(started) << readFile(err);
        EXPECT_EQ(agent.stop(), 0);
        return readFile(log);
    }
};

}  // namespace

TEST_F(AgentStart, LogFolderInsideAndOutsideTheBundle) {
    auto inside =
        runOnce(bundleProgram("stagewarden-recorder"), dir / "home/Library/Logs/Stagewarden/hubtrail.log");
    EXPECT_EQ(kindsOf(inside).front(), "START");
    fs::create_directories(dir / "bin");
    fs::copy_file(bundleProgram("stagewarden-recorder"), dir / "bin/stagewarden-recorder");
    auto outside =
        runOnce((dir / "bin/stagewarden-recorder").string(), dir / "home/Library/Logs/hubtrail/hubtrail.log");
    EXPECT_EQ(kindsOf(outside).back(), "STOP");
    // HUBTRAIL_DIR wins, a missing folder and its parents are made, and an existing log is appended to.
    std::string named = (dir / "a/b/c").string();
    writeFile(dir / "a/b/c/hubtrail.log", "earlier\n");
    auto chosen = runOnce(bundleProgram("stagewarden-recorder"), dir / "a/b/c/hubtrail.log",
                          {{"HUBTRAIL_DIR", named.c_str()}});
    EXPECT_TRUE(chosen.starts_with("earlier\n")) << chosen;
    EXPECT_EQ(readFile(err), "");
}

// A log folder variable set to the empty text names no folder: the log goes where it would go without it,
// never to the file system's root.
TEST_F(AgentStart, EmptyLogFolderVariableCountsAsUnset) {
    auto log = runOnce(bundleProgram("stagewarden-recorder"),
                       dir / "home/Library/Logs/Stagewarden/hubtrail.log", {{"HUBTRAIL_DIR", ""}});
    EXPECT_EQ(kindsOf(log).front(), "START");
    EXPECT_EQ(kindsOf(log).back(), "STOP");
    EXPECT_EQ(readFile(err), "");
}

TEST_F(AgentStart, LogFoldersAreNeverOpenToOthersWhateverTheUmask) {
    const mode_t old = ::umask(0);
    runOnce(bundleProgram("stagewarden-recorder"), dir / "home/Library/Logs/Stagewarden/hubtrail.log");
    ::umask(old);
    for (auto folder : {"home/Library", "home/Library/Logs", "home/Library/Logs/Stagewarden"})
        EXPECT_EQ(fs::status(dir / folder).permissions(), fs::perms(0755)) << folder;
}

TEST_F(AgentStart, EmptyNoMidiAndNoAudioSwitchBothOffButNotTheOverloadStream) {
    std::string logDir = (dir / "logs").string();
    auto log =
        runOnce(bundleProgram("stagewarden-recorder"), dir / "logs/hubtrail.log",
                {{"HUBTRAIL_DIR", logDir.c_str()}, {"HUBTRAIL_NO_MIDI", ""}, {"HUBTRAIL_NO_AUDIO", ""}});
    auto kinds = kindsOf(log);
    EXPECT_NE(log.find("\tSTART\tpid "), std::string::npos);
    EXPECT_NE(log.find("\tpower-events on\tmidi FAILED -1\tcontrolcore log missing\n"), std::string::npos)
        << log;
    EXPECT_NE(log.find("\tCS12_LISTEN\tFAILED -1\n"), std::string::npos) << log;
    for (const char* absent : {"MIDI_PRESENT", "LOOP_LISTEN", "AUDIO_PRESENT", "AUDIO_DEFAULTS"})
        EXPECT_EQ(std::count(kinds.begin(), kinds.end(), absent), 0) << absent;
    // The quiet studio's overload stream is a program that does not exist: its failure is still said.
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "OVERLOAD_WATCH"), 1) << log;
}

TEST_F(AgentStart, SecondCopyOnTheSameLogRefusesAndWritesNothing) {
    std::string logDir = (dir / "logs").string();
    auto log = dir / "logs/hubtrail.log";
    AgentProcess first(bundleProgram("stagewarden-recorder"), env({{"HUBTRAIL_DIR", logDir.c_str()}}), err);
    ASSERT_TRUE(waitUntil([&] { return readFile(log).find("\tPRESENT\t") != std::string::npos; }));
    auto before = readFile(log);
    AgentProcess second(bundleProgram("stagewarden-recorder"), env({{"HUBTRAIL_DIR", logDir.c_str()}}),
                        dir / "second.err");
    EXPECT_EQ(second.wait(), 1);
    EXPECT_EQ(readFile(dir / "second.err"),
              "stagewarden-recorder: another copy is already writing the log " + log.string() + "\n");
    EXPECT_EQ(readFile(log), before);
    EXPECT_EQ(first.stop(), 0);
    auto kinds = kindsOf(readFile(log));
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "START"), 1);
}

// A log folder that cannot be made is named with its own reason, not the file's "No such file or
// directory" that follows from it; the agent exits at once.
TEST_F(AgentStart, LogThatCannotBeOpenedIsSaidOnceWithPathAndReason) {
    writeFile(dir / "afile", "x");
    fs::create_directories(dir / "taken/hubtrail.log");
    const std::string fileAsDir = (dir / "afile").string(), taken = (dir / "taken").string();
    struct Case {
        std::string home, logDir, message;
    } cases[] = {
        {(dir / "home").string(), fileAsDir, "cannot make folder " + fileAsDir + ": Not a directory"},
        {fileAsDir + "/home", "",
         "cannot make folder " + fileAsDir + "/home/Library/Logs/Stagewarden: Not a directory"},
        {(dir / "home").string(), taken, "cannot open the log " + taken + "/hubtrail.log: Is a directory"},
    };
    for (const auto& c : cases) {
        AgentProcess agent(
            bundleProgram("stagewarden-recorder"),
            env({{"HOME", c.home.c_str()}, {"HUBTRAIL_DIR", c.logDir.empty() ? nullptr : c.logDir.c_str()}}),
            err);
        EXPECT_EQ(agent.wait(), 1) << c.message;
        EXPECT_EQ(readFile(err), "stagewarden-recorder: " + c.message + "\n");
    }
}

// Root may make folders anywhere, so the home folder another account cannot write to is tried as one.
TEST_F(AgentStart, HomeFolderThatCannotBeWrittenIsNamedWithTheCause) {
    const std::string setpriv = roomtrace::test::installedProgram("setpriv");
    std::vector<std::string> through;
    if (::geteuid() == 0) {
        if (setpriv.empty()) GTEST_SKIP() << "running as root without setpriv to become another user";
        through = {"--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"};
    }
    const fs::path home = dir / "readonly-home";
    fs::create_directories(home);
    fs::permissions(home, fs::perms(0555));
    through.push_back(bundleProgram("stagewarden-recorder"));
    const std::string program = through.size() > 1 ? setpriv : through.back();
    if (through.size() == 1) through.clear();
    auto ran = roomtrace::test::runProcess(
        program, through,
        {{"HOME", home.string()}, {"ROOMTRACE_SIM", studio}, {"HUBTRAIL_CC", cc}, {"HUBTRAIL_DIR", ""}});
    fs::permissions(home, fs::perms(0755));
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.err, "stagewarden-recorder: cannot make folder " + home.string() +
                           "/Library/Logs/Stagewarden: Permission denied\n");
    EXPECT_TRUE(fs::is_empty(home));
}

TEST_F(AgentStart, MessageShowsControlCharactersOfThePathVisibly) {
    writeFile(dir / "a\x1b]0;PWNED\x07", "x");
    std::string fileAsDir = (dir / "a\x1b]0;PWNED\x07").string();
    AgentProcess agent(bundleProgram("stagewarden-recorder"), env({{"HUBTRAIL_DIR", fileAsDir.c_str()}}),
                       err);
    EXPECT_EQ(agent.wait(), 1);
    EXPECT_EQ(readFile(err), "stagewarden-recorder: cannot make folder " + (dir / "a").string() +
                                 "\\e]0;PWNED\\x07: Not a directory\n");
}

TEST_F(AgentStart, LogDeletedWhileRunningIsCreatedAgain) {
    std::string logDir = (dir / "logs").string();
    auto log = dir / "logs/hubtrail.log";
    AgentProcess agent(bundleProgram("stagewarden-recorder"), env({{"HUBTRAIL_DIR", logDir.c_str()}}), err);
    ASSERT_TRUE(waitUntil([&] { return readFile(log).find("\tPRESENT\t") != std::string::npos; }));
    fs::remove(log);
    EXPECT_EQ(agent.stop(), 0);
    EXPECT_EQ(kindsOf(readFile(log)), (std::vector<std::string>{"STOP"}));
}

TEST_F(AgentStart, SigtermDuringStartUpStillEndsWithWholeLinesAndStop) {
    std::string logDir = (dir / "logs").string();
    auto log = dir / "logs/hubtrail.log";
    AgentProcess agent(bundleProgram("stagewarden-recorder"), env({{"HUBTRAIL_DIR", logDir.c_str()}}), err);
    ASSERT_TRUE(waitUntil([&] { return fs::exists(log); }, std::chrono::seconds(10)));
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait(), 0);
    auto text = readFile(log);
    expectWholeLines(text);
    auto kinds = kindsOf(text);
    EXPECT_EQ(kinds.front(), "START");
    EXPECT_EQ(kinds.back(), "STOP");
}

TEST_F(AgentStart, SigkillAtAnyMomentLeavesWholeLinesAndTheNextStartAppends) {
    // A flooding studio: 10,000 MIDI messages a second on a device source while the agent runs.
    writeFile(studio, readFile(std::string(ROOMTRACE_FIXTURES) + "/agent/flood.json"));
    std::string logDir = (dir / "logs").string();
    auto log = dir / "logs/hubtrail.log";
    const auto starts = [&] {
        auto kinds = kindsOf(readFile(log));
        return std::count(kinds.begin(), kinds.end(), "START");
    };
    std::mt19937 random(7);
    for (int round = 0; round < 5; ++round) {
        const auto startsBefore = fs::exists(log) ? starts() : 0;
        AgentProcess agent(bundleProgram("stagewarden-recorder"), env({{"HUBTRAIL_DIR", logDir.c_str()}}),
                           err);
        // The first kill may come while the agent still starts; the others come while it records, at a
        // random moment after its START, however long a busy machine makes the start.
        if (round > 0) {
            ASSERT_TRUE(waitUntil([&] { return fs::exists(log) && starts() > startsBefore; },
                                  std::chrono::seconds(30), std::chrono::milliseconds(20)));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100 + random() % 1500));
        agent.signal(SIGKILL);
        EXPECT_EQ(agent.wait(), -1);
        expectWholeLines(readFile(log));
    }
    auto kinds = kindsOf(readFile(log));
    ASSERT_FALSE(kinds.empty());
    EXPECT_EQ(kinds.front(), "START");
    EXPECT_GE(std::count(kinds.begin(), kinds.end(), "START"), 4);
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "STOP"), 0);
}

// --help and --version answer and start nothing; anything else is refused with the usage. No log, no
// folder, no START.
TEST_F(AgentStart, OptionsAnswerWithoutRecordingAndOthersAreRefused) {
    struct Case {
        std::vector<std::string> args;
        int status;
        bool usageOut, usageErr;
        std::string out;
    } cases[] = {
        {{"--help"}, 0, true, false, ""},
        {{"--version"}, 0, false, false, "stagewarden-recorder " STAGEWARDEN_VERSION "\n"},
        {{"--bogus"}, 2, false, true, ""},
        {{"start"}, 2, false, true, ""},
        {{"-h"}, 2, false, true, ""},
        {{"--help", "--version"}, 2, false, true, ""},
        {{""}, 2, false, true, ""},
    };
    const std::string logDir = (dir / "logs").string();
    for (const auto& c : cases) {
        for (const char* chosenDir : {static_cast<const char*>(nullptr), logDir.c_str()}) {
            std::map<std::string, std::string> vars{
                {"ROOMTRACE_SIM", studio}, {"HUBTRAIL_CC", cc}, {"HUBTRAIL_DIR", chosenDir ? chosenDir : ""}};
            auto ran = roomtrace::test::runProcess(bundleProgram("stagewarden-recorder"), c.args, vars);
            const std::string what =
                (c.args.empty() ? "" : c.args.front()) + (chosenDir ? " with a log folder" : "");
            EXPECT_EQ(ran.status, c.status) << what;
            const auto usage = "Usage: stagewarden-recorder [--help | --version]\n";
            if (c.usageOut) {
                EXPECT_TRUE(ran.out.starts_with(usage)) << what << ran.out;
            } else {
                EXPECT_EQ(ran.out, c.out) << what;
            }
            if (c.usageErr) {
                EXPECT_TRUE(ran.err.starts_with("stagewarden-recorder: ")) << what << ran.err;
                EXPECT_NE(ran.err.find("\n" + std::string(usage)), std::string::npos) << what << ran.err;
            } else {
                EXPECT_EQ(ran.err, "") << what;
            }
            EXPECT_TRUE(fs::is_empty(dir / "home")) << what;
            EXPECT_FALSE(fs::exists(logDir)) << what;
        }
    }
    // Standard output that cannot be written is a failure, as for any program.
    auto full = roomtrace::test::runProcess(
        "/bin/sh", {"-c", "exec \"$0\" --help > /dev/full", bundleProgram("stagewarden-recorder")});
    EXPECT_EQ(full.status, 1);
    EXPECT_EQ(full.err, "stagewarden-recorder: write error: No space left on device\n");
}

// The terminal the agent was started from goes away: it ends as on SIGTERM, with STOP and status 0.
TEST_F(AgentStart, SighupEndsTheAgentWithStop) {
    std::string logDir = (dir / "logs").string();
    auto log = dir / "logs/hubtrail.log";
    AgentProcess agent(bundleProgram("stagewarden-recorder"), env({{"HUBTRAIL_DIR", logDir.c_str()}}), err);
    ASSERT_TRUE(waitUntil([&] { return readFile(log).find("\tPRESENT\t") != std::string::npos; }));
    agent.signal(SIGHUP);
    EXPECT_EQ(agent.wait(), 0);
    auto kinds = kindsOf(readFile(log));
    EXPECT_EQ(kinds.back(), "STOP");
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "STOP"), 1);
    EXPECT_EQ(readFile(err), "");
}

namespace {

// A service manager's notification socket, as the test's own datagram socket.
struct NotifySocket {
    roomtrace::UniqueFd fd{::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    explicit NotifySocket(const fs::path& path) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
    }
    // The next message, or absent when none came within the time.
    std::optional<std::string> next(std::chrono::milliseconds limit) {
        pollfd ready{fd.get(), POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
        char buffer[4096];
        ssize_t got = ::recv(fd.get(), buffer, sizeof buffer, 0);
        return got < 0 ? std::nullopt : std::optional<std::string>(std::string(buffer, got));
    }
};

}  // namespace

// A manager that waits for the agent hears READY=1 only once START is in the log; an agent that cannot
// run tells it why instead.
TEST_F(AgentStart, ReadyIsAnnouncedOnlyAfterStartIsWritten) {
    const fs::path socketPath = dir / "notify";
    NotifySocket manager(socketPath);
    const std::string logDir = (dir / "logs").string(), address = socketPath.string();
    auto log = dir / "logs/hubtrail.log";
    AgentProcess agent(bundleProgram("stagewarden-recorder"),
                       env({{"HUBTRAIL_DIR", logDir.c_str()}, {"NOTIFY_SOCKET", address.c_str()}}), err);
    auto said = manager.next(std::chrono::seconds(30));
    const std::string logWhenReady = readFile(log);
    ASSERT_EQ(said, std::optional<std::string>("READY=1"));
    EXPECT_EQ(kindsOf(logWhenReady).front(), "START") << logWhenReady;
    EXPECT_EQ(agent.stop(), 0);
    EXPECT_EQ(manager.next(std::chrono::milliseconds(0)), std::nullopt);

    writeFile(dir / "afile", "x");
    const std::string underFile = (dir / "afile/logs").string();
    AgentProcess refused(bundleProgram("stagewarden-recorder"),
                         env({{"HUBTRAIL_DIR", underFile.c_str()}, {"NOTIFY_SOCKET", address.c_str()}}), err);
    EXPECT_EQ(refused.wait(), 1);
    EXPECT_EQ(manager.next(std::chrono::seconds(5)),
              std::optional<std::string>("STATUS=stagewarden-recorder: cannot make folder " + underFile +
                                         ": Not a directory"));
    EXPECT_EQ(manager.next(std::chrono::milliseconds(0)), std::nullopt);
}

// Under a file-size limit (ulimit -f) the agent is not ended by SIGXFSZ: the line that does not fit is
// not begun (a reader never sees a part of it), the reason said once, and once there is room again (the
// log emptied) it writes on and ends with STOP and status 0.
TEST_F(AgentStart, FileSizeLimitBeginsNoLineThatCannotFitSaysSoOnceAndWritesAgainWhenThereIsRoom) {
    std::string logDir = (dir / "logs").string();
    auto log = dir / "logs/hubtrail.log";
    constexpr long long limit = 4096;
    std::string full;
    // Whole lines up to a few bytes below the limit: the next line fits only in part.
    while (full.size() + 60 < limit) full += "2025-03-15 12:34:56.789\tLOAD\t0.10 0.20 0.30\n";
    writeFile(log, full);
    AgentProcess agent(bundleProgram("stagewarden-recorder"), env({{"HUBTRAIL_DIR", logDir.c_str()}}), err,
                       limit);
    const std::string said =
        "stagewarden-recorder: cannot write to the log " + log.string() + ": File too large\n";
    std::uintmax_t largest = 0;
    ASSERT_TRUE(waitUntil([&] {
        largest = std::max(largest, fs::file_size(log));
        return readFile(err).find(said) != std::string::npos;
    })) << readFile(err)
        << " / log size " << fs::file_size(log) << " / ended " << agent.wait(0);
    // The agent's further start-up lines meet the limit as well.
    for (int look = 0; look < 200; ++look) largest = std::max(largest, fs::file_size(log));
    EXPECT_EQ(largest, full.size());
    EXPECT_EQ(readFile(log), full);
    fs::resize_file(log, 0);
    EXPECT_EQ(agent.stop(), 0) << readFile(err);
    EXPECT_EQ(readFile(err), said);
    const std::string text = readFile(log);
    expectWholeLines(text);
    auto kinds = kindsOf(text);
    ASSERT_FALSE(kinds.empty());
    EXPECT_EQ(kinds.back(), "STOP");
}

// A log that ends in the middle of a line (a power cut, an agent killed mid-write by an older version)
// has that line ended before START, appended: the torn line stays as it was and START imports as its
// own event.
TEST_F(AgentStart, UnfinishedLastLineIsEndedSoStartImportsAsItsOwnEvent) {
    const std::string sqlite = roomtrace::test::installedProgram("sqlite3");
    if (sqlite.empty()) GTEST_SKIP() << "sqlite3 is not installed (scripts/install-deps installs it)";
    std::string logDir = (dir / "logs").string();
    auto log = dir / "logs/hubtrail.log";
    const std::string torn = "2025-03-15 12:34:56.789\tAUDIO_PRESENT\tScarlett 18";
    writeFile(log, torn);
    const std::string text =
        runOnce(bundleProgram("stagewarden-recorder"), log, {{"HUBTRAIL_DIR", logDir.c_str()}});
    ASSERT_TRUE(text.starts_with(torn + "\n")) << text;
    auto kinds = kindsOf(text);
    ASSERT_GE(kinds.size(), 2u);
    EXPECT_EQ(kinds[1], "START");

    const std::string store = (dir / "store/events.sqlite").string();
    auto imported = roomtrace::test::runProcess(
        bundleProgram("roomtrace-cli"),
        {"import", "--store", store, "--log", log.string(), "--cc", (dir / "none.log").string()});
    ASSERT_EQ(imported.status, 0) << imported.err;
    auto rows = roomtrace::test::runProcess(
        sqlite, {"-readonly", store,
                 "SELECT kind FROM events ORDER BY id LIMIT 2;"
                 "SELECT count(*) FROM events WHERE fields LIKE '%pid%' AND kind <> 'START';"});
    EXPECT_EQ(rows.out, "AUDIO_PRESENT\nSTART\n0\n") << rows.err;
}
