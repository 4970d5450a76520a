#include "RecorderStore.hpp"

#include <chrono>
#include <exception>

#include "EventStore.hpp"

namespace roomtrace {

namespace {
// Kept events are offered again at least this often, also when no new batch comes.
constexpr auto retryInterval = std::chrono::seconds(1);
// Kept events go back to the store in transactions of at most this many events.
constexpr std::size_t maxTransaction = 10'000;
}  // namespace

RecorderStore::RecorderStore(std::shared_ptr<EventStore> store, std::size_t maxHeld)
    : store_(std::move(store)), maxHeld_(maxHeld), worker_([this] { run(); }) {}

RecorderStore::~RecorderStore() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    worker_.join();
}

void RecorderStore::submit(std::vector<Event> batch) {
    {
        std::lock_guard lock(mutex_);
        for (auto& event : batch) queued_.push_back(std::move(event));
        ++submitted_;
    }
    wake_.notify_all();
}

void RecorderStore::waitIdle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return handled_ == submitted_; });
}

std::size_t RecorderStore::held() const {
    std::lock_guard lock(mutex_);
    return held_.size();
}

std::uint64_t RecorderStore::dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

void RecorderStore::run() {
    std::unique_lock lock(mutex_);
    while (true) {
        auto due = [this] { return stopping_ || !queued_.empty(); };
        if (held_.empty())
            wake_.wait(lock, due);
        else
            wake_.wait_for(lock, retryInterval, due);
        const bool last = stopping_;
        drain(lock);
        if (last) return;
    }
}

void RecorderStore::drain(std::unique_lock<std::mutex>& lock) {
    const std::uint64_t upTo = submitted_;
    // Kept events go first, so the store sees everything in the order it was recorded.
    while (!queued_.empty()) {
        held_.push_back(std::move(queued_.front()));
        queued_.pop_front();
    }
    while (!held_.empty()) {
        const std::size_t n = std::min(held_.size(), maxTransaction);
        std::vector<Event> chunk(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(n));
        // Only this thread changes held_, so its front is still the chunk after the unlocked insert.
        lock.unlock();
        bool stored = false;
        try {
            if (store_) {
                store_->insert(chunk);
                stored = true;
            }
        } catch (const std::exception&) {
            // The batch stays kept and is offered again; a locked or busy store is the usual cause.
        }
        lock.lock();
        if (!stored) break;
        held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(n));
    }
    if (held_.size() > maxHeld_) {
        const std::size_t excess = held_.size() - maxHeld_;
        held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(excess));
        dropped_ += excess;
    }
    handled_ = upTo;
    idle_.notify_all();
}

}  // namespace roomtrace
