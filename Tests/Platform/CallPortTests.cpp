#include <gtest/gtest.h>

#include <QThread>
#include <memory>
#include <thread>
#include <vector>

#include "Platform/qt/CallPort.hpp"
#include "Support/QtApp.hpp"
#include "Support/Wait.hpp"

namespace roomtrace {
namespace {

using test::QtApp;
using test::waitWithEvents;

// Calls from several threads at once all run, on the port's thread, each thread's in the order it
// handed them over; what they carry arrives whole.
TEST(CallPort, CallsFromOtherThreadsRunOnThePortsThreadInOrder) {
    QtApp app;
    CallPort port;
    constexpr int threads = 4, each = 2000;
    std::vector<std::vector<int>> seen(threads);
    int offThread = 0;
    std::vector<std::thread> senders;
    for (int t = 0; t < threads; ++t)
        senders.emplace_back([&, t] {
            for (int i = 0; i < each; ++i)
                port.post([&, t, carried = std::vector<int>(8, i)] {
                    if (QThread::currentThread() != port.thread()) ++offThread;
                    seen[t].push_back(carried.back());
                });
        });
    // The calls run while the senders still post.
    const bool all = waitWithEvents([&] {
        for (const auto& calls : seen)
            if (calls.size() < each) return false;
        return true;
    });
    for (auto& sender : senders) sender.join();
    ASSERT_TRUE(all);
    EXPECT_EQ(offThread, 0);
    for (const auto& calls : seen) {
        ASSERT_EQ(calls.size(), static_cast<std::size_t>(each));
        for (int i = 0; i < each; ++i) ASSERT_EQ(calls[i], i);
    }
}

// Calls still waiting when a port goes never run, and what they carry is let go.
TEST(CallPort, CallsWaitingWhenThePortGoesAreDroppedAndLetGo) {
    QtApp app;
    auto port = std::make_unique<CallPort>();
    int ran = 0;
    auto carried = std::make_shared<int>(0);
    std::thread([&] {
        for (int i = 0; i < 3; ++i) port->post([&ran, carried] { ++ran; });
    }).join();
    EXPECT_EQ(carried.use_count(), 4);
    port.reset();
    EXPECT_EQ(carried.use_count(), 1);
    test::runEvents(std::chrono::milliseconds(20));
    EXPECT_EQ(ran, 0);
}

}  // namespace
}  // namespace roomtrace
