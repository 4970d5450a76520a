/*
 * Feeds successive process listings to a watcher and checks which starts and ends it reports. The
 * watcher keeps state from one look to the next, so each test first makes a look that sets the
 * baseline, then changes the listing and moves the time on. The baseline look reports differently
 * from later ones, and an empty listing does not count as a look.
 */
#include <gtest/gtest.h>

#include "ProcWatch.hpp"

using namespace roomtrace;

namespace roomtrace {
// GoogleTest finds PrintTo through the namespace of its argument, so it has to stand in roomtrace
// and not in the test namespace. Without it a failed comparison would not show the kind and fields
// readably.
void PrintTo(const ProcWatch::Change& change, std::ostream* out) {
    *out << change.kind;
    for (const auto& field : change.fields) *out << " | " << field;
}
}  // namespace roomtrace

namespace procWatchTests {

using Proc = ProcScan::Proc;
using Change = ProcWatch::Change;
using Changes = std::vector<Change>;

namespace {

constexpr double t0 = 1'765'810'000.4;
const std::string logic = "/Applications/Logic Pro.app/Contents/MacOS/Logic Pro";
const std::string build = "/usr/bin/xcodebuild -scheme Synth";
const std::string linker = "/usr/bin/ld -o Synth main.o";
// Stands in for a system where nothing watched is running. It has to be there because an empty
// listing would be ignored.
const Proc launchd{1, 0, 9000, "/sbin/launchd"};

// A process that started at `started` (seconds since 1970), listed at `now`.
Proc at(std::int32_t pid, std::int32_t ppid, double started, double now, std::string cmd) {
    // The cast drops the fraction, so a listing carries ages in whole seconds: a process that
    // started 4.5 s ago is listed with age 4.
    return {pid, ppid, static_cast<std::int64_t>(now - started), std::move(cmd)};
}

}  // namespace

TEST(ProcWatch, FirstLookReportsOnlyARunningLogicPro) {
    ProcWatch watch("/Users/ana");
    auto changes = watch.look({launchd, at(930, 1, t0 - 100, t0, logic), at(931, 1, t0 - 50, t0, build)}, t0);
    EXPECT_EQ(changes, (Changes{{"PROC_RUNNING", {"Logic Pro", "pid 930", "by you or the system", logic}}}));
    EXPECT_TRUE(watch.primed());
    // Both processes are tracked although only Logic Pro was reported.
    EXPECT_EQ(watch.watched().size(), 2u);

    // The build that was entered silently still ends, with its time truncated.
    double t1 = t0 + 59.9 - 50;
    // The build started at t0 - 50 and this look is at t0 + 9.9, which makes 59.9 s.
    changes = watch.look({launchd, at(930, 1, t0 - 100, t1, logic)}, t1);
    EXPECT_EQ(changes, (Changes{{"PROC_END", {"Xcode build", "pid 931", "ran 59 s"}}}));
}

TEST(ProcWatch, LaterStartsAndEnds) {
    ProcWatch watch("/Users/ana");
    // Uses up the first look, which would report no start except Logic Pro's.
    watch.look({launchd}, t0);
    // The shell is not reported itself, but the .claude folder in its command makes the build it
    // starts count as "by Claude".
    const Proc shell{500, 1, 100, "/bin/zsh /Users/ana/.claude/shell-snapshots/snap.sh"};
    auto changes = watch.look({launchd, shell, at(600, 500, t0 + 4, t0 + 5, "cmake --build /Users/ana/synth"),
                               at(930, 1, t0 + 3, t0 + 5, logic)},
                              t0 + 5);
    EXPECT_EQ(changes,
              (Changes{{"PROC_START", {"CMake build", "pid 600", "by Claude", "cmake --build ~/synth"}},
                       {"PROC_START", {"Logic Pro", "pid 930", "by you or the system", logic}}}));
    changes = watch.look({launchd, shell}, t0 + 10);
    // A run ends at the look that first misses it: t0 + 4 to t0 + 10 is 6 s for the build, and t0
    // + 3 to t0 + 10 is 7 s for Logic Pro.
    EXPECT_EQ(changes, (Changes{{"PROC_END", {"CMake build", "pid 600", "ran 6 s"}},
                                {"PROC_END", {"Logic Pro", "pid 930", "ran 7 s"}}}));
}

TEST(ProcWatch, ChildOfAWatchedProcessIsCoveredByItsParentExceptLogicPro) {
    ProcWatch watch("/Users/ana");
    watch.look({launchd}, t0);
    // The linker and Logic Pro have the same watched parent, 700, so the different treatment can
    // only come from what they are.
    auto changes = watch.look({launchd, at(700, 1, t0, t0 + 5, build), at(701, 700, t0 + 1, t0 + 5, linker),
                               at(702, 700, t0 + 2, t0 + 5, logic)},
                              t0 + 5);
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0].fields[0], "Xcode build");
    EXPECT_EQ(changes[1].fields[0], "Logic Pro");
}

TEST(ProcWatch, EmptyListingChangesNothing) {
    ProcWatch watch("/Users/ana");
    EXPECT_TRUE(watch.look({}, t0).empty());
    // The empty listing has not used up the first look, so the next one still sets the baseline.
    EXPECT_FALSE(watch.primed());
    watch.look({launchd, at(930, 1, t0 - 10, t0, logic)}, t0);
    // If the empty listing were believed, Logic Pro would end here and start again in the look
    // after it.
    EXPECT_TRUE(watch.look({}, t0 + 5).empty());
    EXPECT_TRUE(watch.look({launchd, at(930, 1, t0 - 10, t0 + 10, logic)}, t0 + 10).empty());
}

TEST(ProcWatch, MissingFromOneListingEndsAndStartsAgain) {
    ProcWatch watch("/Users/ana");
    watch.look({launchd, at(930, 1, t0 - 10, t0, logic)}, t0);
    // Unlike an empty listing, one that holds other processes is believed at once.
    auto changes = watch.look({launchd}, t0 + 5);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].kind, "PROC_END");
    changes = watch.look({launchd, at(930, 1, t0 - 10, t0 + 10, logic)}, t0 + 10);
    ASSERT_EQ(changes.size(), 1u);
    // The process is the same one with the same start, but PROC_RUNNING belongs to the first look,
    // so its return is a start.
    EXPECT_EQ(changes[0].kind, "PROC_START");
}

TEST(ProcWatch, PidListedTwiceIsReportedOnce) {
    ProcWatch watch("/Users/ana");
    watch.look({launchd}, t0);
    auto changes =
        watch.look({launchd, at(800, 1, t0, t0 + 5, build), at(800, 1, t0, t0 + 5, build), launchd}, t0 + 5);
    EXPECT_EQ(changes.size(), 1u);
}

TEST(ProcWatch, LabelCachePerPidAndStartSecond) {
    // A pid reused within a second of its previous owner's start keeps the cached label; later it is
    // labelled afresh.
    struct Case {
        const char* what;
        double newStart;
        bool reported;
    } cases[] = {{"reused in the same second", t0 + 0.5, false},
                 {"reused a second later", t0 + 1, false},
                 {"reused much later", t0 + 3, true}};
    for (const auto& c : cases) {
        ProcWatch watch("/Users/ana");
        // The sleep command has no label, and that result is what the cache holds for pid 900.
        watch.look({launchd, at(900, 1, t0, t0 + 0.1, "/bin/sleep 100")}, t0 + 0.1);
        // Ages are whole seconds, so now minus age puts the first owner's start at t0 + 0.1. The
        // first two rows have ages 4.5 and 4, both listed as 4, which gives t0 + 1, less than a
        // second later. The last row gives t0 + 3.
        auto changes = watch.look({launchd, at(900, 1, c.newStart, t0 + 5, build)}, t0 + 5);
        EXPECT_EQ(changes.size(), c.reported ? 1u : 0u) << c.what;
    }
}

TEST(ProcWatch, LongCommandIsShortenedAfterTheHomeFolder) {
    ProcWatch watch("/Users/ana");
    watch.look({launchd}, t0);
    std::string cmd = "/usr/bin/xcodebuild -project /Users/ana/" + std::string(200, 'p');
    auto changes = watch.look({launchd, at(810, 1, t0, t0 + 5, cmd)}, t0 + 5);
    ASSERT_EQ(changes.size(), 1u);
    const std::string& shortened = changes[0].fields[3];
    // Replacing the home folder saves nine characters, so cutting first would leave a shorter text
    // than this.
    EXPECT_EQ(shortened, ("/usr/bin/xcodebuild -project ~/" + std::string(200, 'p')).substr(0, 140) + "...");
}

}  // namespace procWatchTests
