/*
 * Callers append jobs to a deque under a mutex and signal a condition variable; the worker sleeps
 * on it, takes one job at a time and runs it with the mutex released.
 */
#include "SerialQueue.hpp"

#include <pthread.h>

namespace roomtrace {

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)) {
    worker_ = std::thread([this] { run(); });
    // The label shows in debuggers and `top -H`; the kernel keeps at most 15 characters of it.
    ::pthread_setname_np(worker_.native_handle(), label_.substr(0, 15).c_str());
}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard guard(lock_);
        ending_ = true;
    }
    wake_.notify_one();
    worker_.join();
}

void SerialQueue::async(std::function<void()> job) {
    {
        std::lock_guard guard(lock_);
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
}

void SerialQueue::run() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock guard(lock_);
            wake_.wait(guard, [this] { return ending_ || !jobs_.empty(); });
            // The deque is empty here only when ending_ is set, so queued jobs are drained first.
            if (jobs_.empty()) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        // Run unlocked, so a job may call async() itself.
        job();
    }
}

}  // namespace roomtrace
