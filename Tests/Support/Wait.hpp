#pragma once

// The tests' one way to wait: for a condition, with a deadline, never for a fixed time.

#include <chrono>
#include <functional>
#include <thread>

#if __has_include(<QEventLoop>)
#include <QEventLoop>
#include <QTimer>
#endif

namespace roomtrace::test {

// Checks `done` until it holds or `limit` has passed, and says whether it held. Tests wait for what they
// expect this way, never for a fixed time: on a busy machine things take longer, and a long limit costs
// nothing when they do not. `between` runs between two checks: a short pause by default; tests with an
// event loop use `waitWithEvents` below.
inline bool waitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(10),
                      const std::function<void()>& between = {}) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return done();
        if (between)
            between();
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// `waitUntil` checking every `every`: for conditions that are dear to check, such as starting a program
// or opening a store.
inline bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit,
                      std::chrono::milliseconds every) {
    return waitUntil(done, limit, [every] { std::this_thread::sleep_for(every); });
}

#if __has_include(<QEventLoop>)
// Runs the calling thread's Qt event loop for `time`: what comes in meanwhile (timers, sockets, queued
// calls, deferred deletions) is handled at once, and the thread sleeps while nothing does.
inline void runEvents(std::chrono::milliseconds time) {
    QEventLoop loop;
    QTimer::singleShot(time, &loop, &QEventLoop::quit);
    loop.exec();
}

// `waitUntil` for tests whose condition comes through the calling thread's Qt event loop: the loop runs
// between two checks.
inline bool waitWithEvents(const std::function<bool()>& done,
                           std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return waitUntil(done, limit, [] { runEvents(std::chrono::milliseconds(10)); });
}
#endif

}  // namespace roomtrace::test
