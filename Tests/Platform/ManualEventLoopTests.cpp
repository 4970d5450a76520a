#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Platform/ManualEventLoop.hpp"

namespace roomtrace {
namespace {

// Timers and delayed posts run in time order, each at its own time, those due together in the order they
// were made; a repeating timer keeps whole multiples of its interval; a timer whose handle went never runs.
TEST(ManualEventLoop, RunsWhatFallsDueInTimeOrderAtItsOwnTime) {
    ManualEventLoop loop(1000);
    std::vector<std::string> ran;
    auto mark = [&](std::string name) {
        return [&ran, &loop, name] { ran.push_back(name + "@" + std::to_string(loop.now() - 1000)); };
    };
    auto tick = loop.every(0.1, mark("tick"));
    auto once = loop.later(0.25, mark("once"));
    auto gone = loop.later(0.15, mark("gone"));
    loop.post(mark("posted"), std::chrono::milliseconds(200));
    auto sameTime = loop.later(0.2, mark("same"));
    gone.reset();
    loop.advance(0.3);
    EXPECT_EQ(ran, (std::vector<std::string>{"tick@0.100000", "tick@0.200000", "posted@0.200000",
                                             "same@0.200000", "once@0.250000", "tick@0.300000"}));
    EXPECT_DOUBLE_EQ(loop.now(), 1000.3);

    // A thousand ticks later the timer is still on its multiples; without its handle it stops.
    ran.clear();
    loop.advance(100);
    ASSERT_EQ(ran.size(), 1000u);
    EXPECT_EQ(ran.back(), "tick@100.300000");
    tick.reset();
    loop.advance(10);
    EXPECT_EQ(ran.size(), 1000u);
    EXPECT_EQ(loop.pending(), 0u);
}

// Work posted from other threads runs on the thread that drives the loop, in the order it came; work for a
// receiver that went is dropped; work that posts more work sees it run in the same turn.
TEST(ManualEventLoop, PostsFromAnyThreadRunWhenTheLoopIsDriven) {
    ManualEventLoop loop;
    std::vector<int> ran;
    std::thread([&] {
        for (int i = 0; i < 3; ++i) loop.post([&ran, i] { ran.push_back(i); });
    }).join();
    auto receiver = loop.receiver();
    loop.post(
        receiver, [&] { ran.push_back(10); }, std::chrono::milliseconds(0));
    loop.post(
        receiver, [&] { ran.push_back(11); }, std::chrono::milliseconds(0));
    loop.post([&] { loop.post([&] { ran.push_back(3); }); });
    receiver.reset();
    EXPECT_TRUE(ran.empty());
    loop.runPosted();
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3}));
}

}  // namespace
}  // namespace roomtrace
