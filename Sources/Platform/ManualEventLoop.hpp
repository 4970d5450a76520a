#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "Platform/EventLoop.hpp"

namespace roomtrace {

// An event loop whose time moves only when its owner says: `advance` runs, in time order, every timer and
// delayed post that falls due, each at its own time. What is posted from any thread runs at the next
// `runPosted` or `advance`. Everything runs on the thread that calls those. Watched descriptors are looked
// at only in `runReady`, and children come from `children` (none can start without it). Tests drive
// timing logic with it, also of services that read real sockets: those wait in real time, their timers in
// the loop's.
class ManualEventLoop final : public EventLoop {
  public:
    // Starts children for `startChild`, in place of the system.
    using Children = std::function<std::unique_ptr<ChildStream>(const CommandLine&, ChildStream::Handlers)>;

    explicit ManualEventLoop(double start = 1'765'800'000);
    ~ManualEventLoop() override;

    // Runs what was posted, then moves time on by `seconds`, running what falls due on the way.
    void advance(double seconds);
    // Runs what was posted, and what that posts in turn, without moving time.
    void runPosted();
    // Calls the watch of every descriptor that can be read, waiting up to `wait` for one to become so, then
    // runs what was posted. Says whether any could be read.
    bool runReady(std::chrono::milliseconds wait = std::chrono::milliseconds(0));
    // Timers and delayed posts still to run.
    std::size_t pending() const;

    Children children;

    double now() const override;
    std::chrono::steady_clock::time_point steadyNow() const override;
    void post(std::function<void()> work,
              std::chrono::milliseconds delay = std::chrono::milliseconds(0)) override;
    std::unique_ptr<Timer> later(double seconds, std::function<void()> work) override;
    std::unique_ptr<Timer> every(double seconds, std::function<void()> work) override;

    std::shared_ptr<Receiver> receiver() override;
    std::shared_ptr<Receiver> mainReceiver() override;
    void post(const std::shared_ptr<Receiver>& receiver, std::function<void()> call,
              std::chrono::milliseconds delay) override;
    std::unique_ptr<Handle> watchReadable(int fd, std::function<void()> readable) override;
    std::unique_ptr<ChildStream> startChild(const CommandLine& command,
                                            ChildStream::Handlers handlers) override;

  private:
    // Times are whole milliseconds since the start, so that sums of intervals stay exact.
    struct Entry {
        std::int64_t due = 0;
        std::int64_t interval = 0;  // 0 for a single run
        std::uint64_t order = 0;
        std::function<void()> work;
        // Set by the timer's handle, which may outlive the loop.
        std::atomic<bool> cancelled = false;
    };
    class EntryTimer;
    struct Watch {
        int fd = -1;
        std::function<void()> readable;
        // Set by the watch's handle, which may outlive the loop.
        std::atomic<bool> cancelled = false;
    };
    class WatchHandle;

    std::shared_ptr<Entry> add(std::chrono::milliseconds delay, std::int64_t interval,
                               std::function<void()> work);
    // Takes the entry due first by `end` (the earliest made among equals), or null; a repeating one stays,
    // due again one interval later.
    std::shared_ptr<Entry> takeDue(std::int64_t end);
    std::function<void()> takePosted();

    const double start_;
    // Guards everything below: posts may come from any thread.
    mutable std::mutex lock_;
    std::int64_t time_ = 0;
    std::uint64_t made_ = 0;
    std::vector<std::shared_ptr<Entry>> entries_;
    std::vector<std::function<void()>> posted_;
    std::vector<std::shared_ptr<Watch>> watches_;
};

}  // namespace roomtrace
