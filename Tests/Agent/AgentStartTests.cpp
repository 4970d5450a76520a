#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <regex>
#include <thread>

#include "Agent/AgentProcess.hpp"
#include "Support/RunProcess.hpp"
#include "Support/TestEnv.hpp"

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

TEST_F(AgentStart, LogThatCannotBeOpenedIsSaidOnceWithPathAndReason) {
    writeFile(dir / "afile", "x");
    std::string fileAsDir = (dir / "afile").string();
    AgentProcess agent(bundleProgram("stagewarden-recorder"), env({{"HUBTRAIL_DIR", fileAsDir.c_str()}}),
                       err);
    EXPECT_EQ(agent.wait(), 1);
    EXPECT_EQ(readFile(err),
              "stagewarden-recorder: cannot open the log " + fileAsDir + "/hubtrail.log: Not a directory\n");
}

TEST_F(AgentStart, MessageShowsControlCharactersOfThePathVisibly) {
    writeFile(dir / "a\x1b]0;PWNED\x07", "x");
    std::string fileAsDir = (dir / "a\x1b]0;PWNED\x07").string();
    AgentProcess agent(bundleProgram("stagewarden-recorder"), env({{"HUBTRAIL_DIR", fileAsDir.c_str()}}),
                       err);
    EXPECT_EQ(agent.wait(), 1);
    EXPECT_EQ(readFile(err), "stagewarden-recorder: cannot open the log " + (dir / "a").string() +
                                 "\\e]0;PWNED\\x07/hubtrail.log: Not a directory\n");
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
