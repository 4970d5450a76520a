/*
 * Drives an overload watch from its two kinds of feed, a source that reports through handlers and
 * a command whose output is parsed, and compares the event lines it makes. Reports add up until
 * summary is called, which turns them into one AUDIO_OVERLOAD line; changes in the feed's state
 * get OVERLOAD_WATCH lines of their own. The fixture gathers these lines and supplies the event
 * loop that child output and restarts need.
 */
#include <gtest/gtest.h>

#include "OverloadWatch.hpp"
#include "Support/FakeAudio.hpp"
#include "Support/QtApp.hpp"
#include "Support/QtLoop.hpp"
#include "Support/TestEnv.hpp"
#include "Support/Wait.hpp"

using namespace roomtrace;
using namespace roomtrace::test;
using namespace std::chrono_literals;
using Lines = std::vector<std::vector<std::string>>;

namespace {

// A watch whose lines the test collects, with delayed work run by the event loop.
struct WatchTest : ::testing::Test {
    TempDir dir;
    QtApp qt;
    Lines lines;

    std::unique_ptr<OverloadWatch> make(OverloadFeed feed, double restartAfter = 30) {
        auto hooks = OverloadWatch::Hooks::on(
            &qtLoop, [this](const std::string& kind, std::vector<std::string> fields) {
                // The kind goes in front so that a whole event compares as one list of strings.
                // The hook captures the fixture, which therefore has to outlive the watch.
                fields.insert(fields.begin(), kind);
                lines.push_back(std::move(fields));
            });
        return std::make_unique<OverloadWatch>(std::move(feed), std::move(hooks), restartAfter);
    }
    CommandLine script(const std::string& body) {
        auto path = dir / "stream.sh";
        writeFile(path, "#!/bin/sh\n" + body);
        return {"/bin/sh", {path.string()}};
    }
};

// The closing brace follows the body directly, so an unquoted last value takes it along: a cause
// of whole is read as whole}. No line end is added.
std::string line(const std::string& body) {
    return "E coreaudiod[1:2] {\"issue_type\": overload, " + body + "}";
}

}  // namespace

TEST_F(WatchTest, ServerReportsAreSummedAndItsStateIsSaidWhenItChanges) {
    auto source = std::make_shared<FakeOverloadSource>();
    source->initial = {false,
                       "PipeWire not reachable (No such file or directory); watching again once it answers"};
    auto watch = make(std::shared_ptr<OverloadSource>(source));
    watch->start();
    watch->summary();
    EXPECT_EQ(lines,
              (Lines{{"OVERLOAD_WATCH",
                      "FAILED PipeWire not reachable (No such file or directory); watching again once it "
                      "answers"}}));
    lines.clear();

    source->handlers.state({true, "PipeWire answers again; watching"});
    source->handlers.reports({{"xrun", "Studio Out", std::nullopt, 700}, {"late", "Studio Out", "Synth", 3}});
    source->handlers.reports({{"xrun", "Studio Out", std::nullopt, 300}});
    // Names are the programs' own texts: repaired to UTF-8 before they reach a line.
    source->handlers.reports({{"late", "Studio Out", std::string("Bad\xff"), 1}});
    // 700 + 3 + 300 + 1 makes 1004, with the repeated xrun named once. The second summary adds no
    // line, as the first has used up the counts.
    watch->summary();
    watch->summary();
    EXPECT_EQ(lines,
              (Lines{{"OVERLOAD_WATCH", "PipeWire answers again; watching"},
                     {"AUDIO_OVERLOAD", "1004", "Bad\xEF\xBF\xBD late,Synth late,xrun", "Studio Out"}}));
    lines.clear();

    // Stopped: nothing is counted or said any more.
    watch->stop();
    source->handlers.state({false, "PipeWire went away; watching again once it answers"});
    source->handlers.reports({{"xrun", "Studio Out", std::nullopt, 1}});
    watch->summary();
    EXPECT_TRUE(lines.empty());
}

TEST_F(WatchTest, ACharacterCutBetweenTwoReadsIsCarriedToTheNext) {
    auto watch = make(CommandLine{"/nonexistent", {}});
    const std::string whole = line("\"output_device_uid_list\": Scarl\xC3\xA4tt\"") + "\n";
    // The cut falls between the two bytes of one character, so each half alone is invalid UTF-8.
    // The watch is never started; the text goes straight to output.
    const auto cut = whole.find('\xA4');
    watch->output(whole.substr(0, cut));
    watch->output(whole.substr(cut));
    watch->summary();
    EXPECT_EQ(lines, (Lines{{"AUDIO_OVERLOAD", "1", "cause ?", "Scarl\xC3\xA4tt"}}));
}

TEST_F(WatchTest, AnEndedChildsUnfinishedLineIsNotCompletedByTheNext) {
    // Each run adds a line to this file, which is how the script tells its first run from its
    // second. Were the two halves joined, the cause half would be counted as a report too.
    auto runs = dir / "runs";
    // The first child ends half-way through a report; the second prints the rest of it, then a report.
    auto watch = make(
        script("echo x >> '" + runs.string() + "'\n" + "if [ \"$(wc -l < '" + runs.string() +
               "')\" -eq 1 ]; then printf 'coreaudiod {\"issue_type\": over'; exit 0; fi\n" +
               "printf 'load, \"cause\": half}\\n" + line("\"cause\": whole") + "\\n'\n" + "exec sleep 60\n"),
        0.05);
    watch->start();
    ASSERT_TRUE(waitWithEvents([&] { return watch->parser().count() > 0; }));
    runEvents(100ms);
    watch->summary();
    // The 30 s in the expected text does not follow the 0.05 passed to make.
    EXPECT_EQ(lines, (Lines{{"OVERLOAD_WATCH", "log stream ended, restarting in 30 s"},
                            {"AUDIO_OVERLOAD", "1", "whole}", "devices ?"}}));
    watch->stop();
    EXPECT_FALSE(watch->streamRunning());
}
