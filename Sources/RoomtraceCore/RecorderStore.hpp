#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Event.hpp"

namespace roomtrace {

class EventStore;

// The in-process recorder's store writer: one worker thread that inserts the recorder's batches, one
// transaction at a time, in the order they were handed over. A batch the store refuses (it is locked by
// another writer, say) is kept and offered again, before anything newer, when the next batch comes or a
// second has passed. What is kept is bounded: beyond `maxHeld` events the oldest are dropped and counted,
// so a store that stays broken cannot eat the memory.
class RecorderStore {
  public:
    static constexpr std::size_t defaultMaxHeld = 100'000;

    explicit RecorderStore(std::shared_ptr<EventStore> store, std::size_t maxHeld = defaultMaxHeld);
    // Makes one last attempt to store what is queued or kept, then ends the worker.
    ~RecorderStore();
    RecorderStore(const RecorderStore&) = delete;
    RecorderStore& operator=(const RecorderStore&) = delete;

    // Hands a numbered batch to the worker; returns at once.
    void submit(std::vector<Event> batch);

    // Waits until the worker has handled everything submitted so far (stored or kept).
    void waitIdle();
    // Events kept after a failed insert, waiting to be offered again.
    std::size_t held() const;
    // Events dropped because more than `maxHeld` were kept.
    std::uint64_t dropped() const;

  private:
    void run();
    // Moves the queue behind what is kept and inserts it in order; stops at the first failure.
    void drain(std::unique_lock<std::mutex>& lock);

    std::shared_ptr<EventStore> store_;
    const std::size_t maxHeld_;

    mutable std::mutex mutex_;
    std::condition_variable wake_, idle_;
    std::deque<Event> queued_;
    // Kept events in their original order; only the worker touches them outside the lock.
    std::deque<Event> held_;
    std::uint64_t dropped_ = 0;
    std::uint64_t submitted_ = 0, handled_ = 0;
    bool stopping_ = false;
    std::thread worker_;
};

}  // namespace roomtrace
