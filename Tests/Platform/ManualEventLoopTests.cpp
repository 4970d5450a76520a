#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Platform/ManualEventLoop.hpp"
#include "UniqueFd.hpp"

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

// A watched descriptor is read only when the test asks, and then each watch that can read runs once, a
// watch ending another on the way; what they post runs before the turn ends; a watch whose handle went
// never runs.
TEST(ManualEventLoop, WatchesRunWhenTheirDescriptorCanBeReadAndTheTestAsks) {
    ManualEventLoop loop;
    int ends[2][2];
    ASSERT_EQ(::pipe2(ends[0], O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(ends[1], O_CLOEXEC), 0);
    const UniqueFd firstRead(ends[0][0]), firstWrite(ends[0][1]), secondRead(ends[1][0]),
        secondWrite(ends[1][1]);
    std::vector<std::string> ran;
    std::unique_ptr<EventLoop::Handle> second;
    auto first = loop.watchReadable(firstRead.get(), [&] {
        char byte;
        ASSERT_EQ(::read(firstRead.get(), &byte, 1), 1);
        ran.push_back(std::string("first ") + byte);
        loop.post([&] { ran.push_back("posted"); });
        if (byte == 'x') second.reset();
    });
    second = loop.watchReadable(secondRead.get(), [&] { ran.push_back("second"); });

    EXPECT_FALSE(loop.runReady());
    ASSERT_EQ(::write(firstWrite.get(), "a", 1), 1);
    loop.advance(1);
    EXPECT_TRUE(ran.empty());
    EXPECT_TRUE(loop.runReady(std::chrono::seconds(10)));
    EXPECT_EQ(ran, (std::vector<std::string>{"first a", "posted"}));

    ran.clear();
    ASSERT_EQ(::write(firstWrite.get(), "x", 1), 1);
    ASSERT_EQ(::write(secondWrite.get(), "y", 1), 1);
    EXPECT_TRUE(loop.runReady());
    EXPECT_EQ(ran, (std::vector<std::string>{"first x", "posted"}));

    ran.clear();
    first.reset();
    ASSERT_EQ(::write(firstWrite.get(), "b", 1), 1);
    EXPECT_FALSE(loop.runReady());
    EXPECT_TRUE(ran.empty());
}

}  // namespace
}  // namespace roomtrace
