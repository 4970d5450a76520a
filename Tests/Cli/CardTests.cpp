/*
 * Runs the real `roomtrace-cli card` as a separate process and checks its exit status and output.
 * Moments that are missing or badly written must all be refused with one message. For a good
 * moment the expected text is not written out here: the test calls `Replay::cs12Card` itself with
 * the events it thinks should count, and the tool must print the same description. The two share
 * the store file and nothing else.
 */
#include <gtest/gtest.h>

#include "EventStore.hpp"
#include "Replay.hpp"
#include "Support/RunProcess.hpp"
#include "Support/TestEnv.hpp"

using namespace roomtrace;
using roomtrace::test::runProcess;

namespace {
test::ProcessResult cli(const std::vector<std::string>& args) {
    return runProcess(test::bundleProgram("roomtrace-cli"), args);
}
}  // namespace

// (`--at` with no value after it is a usage error, with the tool's other refusals in CliTests.)
TEST(CliCard, RefusesAMissingOrBadMoment) {
    TempDir dir;
    auto store = (dir / "events.sqlite").string();
    // The cases are no moment at all, a date without a time, a "T" between date and time, slashes
    // for dashes, and a month of one digit.
    for (auto args :
         std::vector<std::vector<std::string>>{{"card", "--store", store},
                                               {"card", "--at", "2025-03-14", "--store", store},
                                               {"card", "--at", "2025-03-14T21:00:00", "--store", store},
                                               {"card", "--at", "2025/03/14 21:00:00", "--store", store},
                                               {"card", "--at", "2025-3-14 21:00:00", "--store", store}}) {
        auto r = cli(args);
        EXPECT_EQ(r.status, 1) << args.size();
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "roomtrace-cli: card needs --at \"YYYY-MM-DD HH:MM:SS\"\n");
    }
}

TEST(CliCard, ReplaysTheDayBeforeTheMoment) {
    TempDir dir;
    auto store = (dir / "events.sqlite").string();
    const LogTime time;
    // The half second shows that a fraction is accepted, in the tool's argument as well as here.
    double at = *time.parse("2025-03-14 21:00:00.5");
    // Before any stored event the card is the one for no events.
    auto empty = cli({"card", "--at", "2025-03-14 21:00:00.5", "--store", store});
    EXPECT_EQ(empty.status, 0);
    EXPECT_EQ(empty.out, Replay::cs12Card(at, {}).description() + "\n");

    const std::string logic = "Logic Pro";  // the agent's process label
    // 90,000 seconds is 25 hours, one more than the day of 86,400 seconds that the card looks back
    // over.
    std::vector<Event> events{
        Event(at - 90000, Source::hubTrail, "LEAVE", {"Panorama CS12", "0x14100000"}),  // outside the day
        Event(at - 600, Source::hubTrail, "PROC_START", {logic}),
        Event(at - 590, Source::controlCore, "CC_REGISTER", {"Registered Logic"}),
        Event(at - 500, Source::controlCore, "CC_ATTACH", {"Attached client"}),
        Event(at + 10, Source::hubTrail, "PROC_END", {logic}),  // after the moment
    };
    {
        // The block closes the store before the tool opens the same file from its own process.
        EventStore s(store);
        s.insert(events);
    }
    // Takes the events at indexes 1 to 3, leaving out the one too old and the one after the
    // moment.
    std::vector<Event> day(events.begin() + 1, events.begin() + 4);
    auto r = cli({"card", "--at", "2025-03-14 21:00:00.5", "--store", store});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, Replay::cs12Card(at, day).description() + "\n");
    // Without this, a tool that ignored the stored events could pass if both cards happened to
    // read alike.
    EXPECT_NE(r.out, empty.out);
}
