#include <gtest/gtest.h>

#include <filesystem>

#include "Agent/Fakes.hpp"
#include "Importers.hpp"
#include "LogWriter.hpp"
#include "Support/TestEnv.hpp"
#include "watchers/ControlCore.hpp"

using namespace roomtrace::agent;
using namespace roomtrace::agent::test;
using roomtrace::test::appendFile;
using roomtrace::test::writeFile;

namespace {
struct ControlCore : ::testing::Test {
    TempDir dir;
    RecordingLog log;
    ManualRuntime runtime;
    std::filesystem::path file = dir / "ControlCore.log";
    ControlCoreWatch watch{log, runtime, file.string()};

    void poll(double after = 2) {
        runtime.advance(after);
        watch.poll();
    }
    std::vector<std::vector<std::string>> cc(std::initializer_list<std::string> lines) {
        std::vector<std::vector<std::string>> result;
        for (const auto& l : lines) result.push_back({"CC", l});
        return result;
    }
};

std::string history(int lines) {
    std::string text;
    for (int i = 0; i < lines; ++i)
        text += "[10:00:00] old line " + std::to_string(i) + " Registered Logic\n";
    return text;
}
}  // namespace

TEST_F(ControlCore, HistoryIsNotCopiedButNewPhrasesAreTrimmedAndReattachesNever) {
    writeFile(file, history(5));
    watch.prime();
    poll();
    EXPECT_TRUE(log.take().empty());
    appendFile(file,
               "  [21:07:05] Registered Logic\t \n"
               "[21:07:06] Attached client to existing state (Registered)\n"
               "[21:07:07] nothing to see\n"
               "[21:07:08] Connected devices: CS12\n"
               "[21:07:09] Unregistering Logic");  // unfinished: waits for its newline
    poll();
    EXPECT_EQ(log.take(), cc({"[21:07:05] Registered Logic", "[21:07:08] Connected devices: CS12"}));
    appendFile(file, "\n");
    poll();
    EXPECT_EQ(log.take(), cc({"[21:07:09] Unregistering Logic"}));
}

// ControlCore's lines are another program's text: a copied line keeps no control character, so the only
// TAB in its log line is the one before the field. A TAB inside becomes a blank, every other control
// character and every byte that is not UTF-8 U+FFFD, as in names from outside.
TEST_F(ControlCore, CopiedLinesKeepNoControlCharacter) {
    const std::string fffd = "\xEF\xBF\xBD";
    writeFile(file, history(3));
    watch.prime();
    appendFile(file,
               "\t[21:07:05] Registered\x1b]0;x\x07 Logic\tPro\x01\r\n"
               "[21:07:06] Connected devices: \x1b[2J\xc2\x9b"
               "CS12\xff\x7f\n");
    poll();
    EXPECT_EQ(log.take(),
              cc({"[21:07:05] Registered" + fffd + "]0;x" + fffd + " Logic Pro" + fffd,
                  "[21:07:06] Connected devices: " + fffd + "[2J" + fffd + "CS12" + fffd + fffd}));
}

// The phrases are looked for in the text that is written: a line whose copy would read as a re-attach is
// counted as one and never copied, and one whose copy tells a phrase is copied.
TEST_F(ControlCore, PhrasesAreMatchedOnTheCleanedLine) {
    writeFile(file, history(1));
    watch.prime();
    for (int i = 0; i < 16; ++i)
        appendFile(file, "[12:00:00] Attached client\rto existing state(Registered)\n");
    appendFile(file, "[12:00:01] Connected\tdevices: CS12\n");
    poll();
    EXPECT_EQ(log.take(),
              (std::vector<std::vector<std::string>>{
                  {"CC", "[12:00:01] Connected devices: CS12"},
                  {"CC_LOOP_START", LogWriter::stamp(runtime.now()), "16 re-attaches in 120 s"}}));
}

// The agent's copy of a line and the importers' message of the same line are one text: every reader of
// ControlCore's log cleans it by one rule, and a line without control characters stays byte for byte.
TEST_F(ControlCore, CopiesAndImportedMessagesReadAlike) {
    const std::string messages[] = {"Registered Logic Pro \xc3\xa9 (2)",
                                    "Registered\x1b]0;x\x07 Logic\tPro\x01",
                                    "Unregistering \xc2\x9b"
                                    "CS12\x7f",
                                    "Log started\r"};
    writeFile(file, history(1));
    watch.prime();
    for (const auto& message : messages) appendFile(file, "[12:00:00] " + message + "\n");
    poll();
    auto copies = log.take();
    ASSERT_EQ(copies.size(), std::size(messages));
    roomtrace::LogTime calendar;
    for (std::size_t i = 0; i < copies.size(); ++i) {
        auto imported =
            roomtrace::ControlCoreLog::parse("[12:00:00] " + messages[i] + "\n", runtime.now(),
                                             roomtrace::ControlCoreLog::windowHours, calendar, false);
        ASSERT_EQ(imported.size(), 1u) << i;
        EXPECT_EQ(copies[i], (std::vector<std::string>{"CC", "[12:00:00] " + imported[0].subject()})) << i;
    }
    EXPECT_EQ(copies[0][1], "[12:00:00] " + messages[0]);
}

TEST_F(ControlCore, MissingFileIsPickedUpOnceItExistsWithoutCopyingItsFirstLines) {
    watch.prime();
    EXPECT_FALSE(watch.fileExists());
    poll();
    writeFile(file, "[09:00:00] Log started\n");
    poll();
    EXPECT_TRUE(log.take().empty());
    appendFile(file, "[09:00:01] Registered Logic\n");
    poll();
    EXPECT_EQ(log.take(), cc({"[09:00:01] Registered Logic"}));
}

TEST_F(ControlCore, RotationToASmallNewFileTakesItWholeAndABigOneGivesAGap) {
    writeFile(file, history(2000));  // about 90 KiB
    watch.prime();
    std::filesystem::rename(file, dir / "ControlCore.log.1");
    writeFile(file, "[00:00:01] Log started\n[00:00:02] Registered Logic\n");
    poll();
    EXPECT_EQ(log.take(), cc({"[00:00:01] Log started", "[00:00:02] Registered Logic"}));

    std::string big;
    for (int i = 0; i < 3000; ++i) big += "[00:10:00] new line " + std::to_string(i) + " Registered Logic\n";
    writeFile(file, big);
    poll();
    EXPECT_EQ(log.take(), (std::vector<std::vector<std::string>>{
                              {"CC_GAP", "lost my place in the ControlCore log; skipped to its end"}}));
    appendFile(file, "[00:20:00] Unregistering\n");
    poll();
    EXPECT_EQ(log.take(), cc({"[00:20:00] Unregistering"}));
}

TEST_F(ControlCore, RewrittenFileWithOldLinesAtItsEndGivesOnlyTheNewOnes) {
    std::string tail = "[10:00:01] a Registered\n[10:00:02] b Registered\n[10:00:03] c Registered\n";
    writeFile(file, tail + "[10:00:04] filler\n" + tail);
    watch.prime();
    // Rewritten: a different head, the same three last lines (found twice), then new lines.
    writeFile(file,
              "[11:00:00] different head\n" + tail + "[10:00:09] x\n" + tail + "[10:00:05] d Registered\n");
    poll();
    EXPECT_EQ(log.take(), cc({"[10:00:05] d Registered"}));
}

TEST_F(ControlCore, TruncatedReplacedByAFolderOrUnreadableFileNeverStopsTheWatch) {
    writeFile(file, history(3));
    watch.prime();
    std::filesystem::resize_file(file, 0);
    poll();
    appendFile(file, "[12:00:00] Registered Logic\n");
    poll();
    EXPECT_EQ(log.take(), cc({"[12:00:00] Registered Logic"}));

    std::filesystem::remove(file);
    std::filesystem::create_directory(file);
    poll();
    EXPECT_TRUE(log.take().empty());
    std::filesystem::remove(file);
    // The new file is no smaller than half the old position, so the place counts as lost; the watch then
    // carries on from the new file's end.
    writeFile(file, "[12:00:01] Registered Logic\n");
    poll();
    appendFile(file, "[12:00:02] Registered Logic\n");
    poll();
    EXPECT_EQ(log.take(), (std::vector<std::vector<std::string>>{
                              {"CC_GAP", "lost my place in the ControlCore log; skipped to its end"},
                              {"CC", "[12:00:02] Registered Logic"}}));
}

TEST_F(ControlCore, SixteenReattachesOpenALoopAndSixtySecondsOfQuietCloseIt) {
    writeFile(file, history(1));
    watch.prime();
    std::string attach = "[12:00:00] Attached client to existing state\n";
    for (int i = 0; i < 15; ++i) {
        appendFile(file, attach);
        poll();
    }
    EXPECT_TRUE(log.take().empty()) << "15 re-attaches are no loop";
    double first = runtime.now() - 28;
    appendFile(file, attach);
    poll();
    auto lines = log.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], (std::vector<std::string>{"CC_LOOP_START", LogWriter::stamp(first),
                                                  "16 re-attaches in 120 s"}));
    for (int i = 0; i < 4; ++i) {
        appendFile(file, attach);
        poll();
    }
    double last = runtime.now();
    while (runtime.now() - last <= 60) {
        EXPECT_TRUE(log.take().empty());
        poll();
    }
    lines = log.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0],
              (std::vector<std::string>{"CC_LOOP_END", LogWriter::stamp(first), "20 re-attaches over 38 s"}));
}

TEST_F(ControlCore, ATenMegabyteLineIsCopiedOnceWhenItEnds) {
    writeFile(file, history(3));
    watch.prime();
    std::string huge(10 * 1024 * 1024, 'x');
    appendFile(file, "[13:00:00] Registered " + huge);
    poll();
    EXPECT_TRUE(log.take().empty());
    appendFile(file, "\n[13:00:01] Registered Logic\n");
    poll();
    auto lines = log.take();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0][1].size(), huge.size() + 22);
    EXPECT_EQ(lines[1], (std::vector<std::string>{"CC", "[13:00:01] Registered Logic"}));
}
