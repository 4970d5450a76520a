#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace roomtrace::test {

// Checks `done` until it holds or `limit` has passed, and says whether it held. Tests wait for what they
// expect this way, never for a fixed time: on a busy machine things take longer, and a long limit costs
// nothing when they do not. `between` runs between two checks: a short pause by default; tests with an
// event loop pass one that runs the loop a little.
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

}  // namespace roomtrace::test
