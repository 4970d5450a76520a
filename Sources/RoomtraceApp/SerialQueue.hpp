#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>

namespace roomtrace {

// One worker thread that runs jobs one after another in the order they were queued. The destructor
// runs the jobs already queued, then ends the thread.
class SerialQueue {
  public:
    explicit SerialQueue(std::string label);
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    void async(std::function<void()> job);

    // Runs `job` on the queue and waits for its result; an exception it throws is thrown here.
    template <typename Job>
    auto sync(Job job) -> decltype(job()) {
        if (onQueue()) return job();  // already on the queue: waiting for ourselves would never end
        std::packaged_task<decltype(job())()> task(std::move(job));
        auto result = task.get_future();
        async([&task] { task(); });
        return result.get();
    }

    bool onQueue() const { return std::this_thread::get_id() == worker_.get_id(); }
    const std::string& label() const { return label_; }

  private:
    void run();

    std::string label_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool ending_ = false;
    std::thread worker_;
};

}  // namespace roomtrace
