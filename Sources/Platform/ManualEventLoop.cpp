/*
 * Drives timers, posts and descriptor watches by hand, on the thread that calls in, with a
 * millisecond counter as its clock. Undelayed posts wait in a queue, while timers and delayed
 * posts become entries ordered by due time, and `advance` alternates between the two. Handles
 * share their entry or watch with the loop and only raise a flag; the loop drops flagged ones at
 * its next pass. The lock covers the lists and the clock but is released before a callback runs,
 * so callbacks may post, add timers or end them.
 */
#include "Platform/ManualEventLoop.hpp"

#include <poll.h>

#include <algorithm>

namespace roomtrace {

namespace {

class ManualReceiver final : public EventLoop::Receiver {};

}  // namespace

class ManualEventLoop::WatchHandle final : public EventLoop::Handle {
  public:
    explicit WatchHandle(std::shared_ptr<Watch> watch) : watch_(std::move(watch)) {}
    ~WatchHandle() override { watch_->cancelled = true; }

  private:
    std::shared_ptr<Watch> watch_;
};

class ManualEventLoop::EntryTimer final : public Scheduler::Timer {
  public:
    explicit EntryTimer(std::shared_ptr<Entry> entry) : entry_(std::move(entry)) {}
    ~EntryTimer() override { entry_->cancelled = true; }

  private:
    std::shared_ptr<Entry> entry_;
};

ManualEventLoop::ManualEventLoop(double start) : start_(start) {}

ManualEventLoop::~ManualEventLoop() = default;

double ManualEventLoop::now() const {
    std::lock_guard lock(lock_);
    // With a start of 1000 and 2500 ms passed, this reads 1002.5.
    return start_ + static_cast<double>(time_) / 1000.0;
}

// Counts from zero and leaves the start out, yet moves in step with `now`.
std::chrono::steady_clock::time_point ManualEventLoop::steadyNow() const {
    std::lock_guard lock(lock_);
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(time_));
}

void ManualEventLoop::advance(double seconds) {
    std::int64_t end;
    {
        std::lock_guard lock(lock_);
        end = time_ + std::max<std::int64_t>(0, milliseconds(seconds).count());
    }
    // Work posted earlier runs at the old time, before any timer, and may itself add entries due
    // within this advance.
    runPosted();
    // From time 0 with end 2500, a 1000 ms repeating entry runs at 1000 and 2000, stays due at
    // 3000, and the clock finishes at 2500.
    while (auto entry = takeDue(end)) {
        entry->work();
        runPosted();
    }
    std::lock_guard lock(lock_);
    // A callback may have called `advance` itself and gone past this end; the clock must not go
    // back.
    time_ = std::max(time_, end);
}

void ManualEventLoop::runPosted() {
    while (auto work = takePosted()) work();
}

bool ManualEventLoop::runReady(std::chrono::milliseconds wait) {
    std::vector<std::shared_ptr<Watch>> watches;
    {
        std::lock_guard lock(lock_);
        // Cancelled watches leave before the poll, since their owner may have closed the
        // descriptor by now.
        std::erase_if(watches_, [](const auto& watch) { return watch->cancelled.load(); });
        // The copy keeps each watch alive and the loop below valid while callbacks add or end
        // watches.
        watches = watches_;
    }
    std::vector<pollfd> fds;
    for (const auto& watch : watches) fds.push_back({watch->fd, POLLIN, 0});
    bool any = false;
    // With nothing to watch this does not wait at all. Hang-ups and errors count as readable
    // below, so that a reader learns of a closed peer.
    if (!fds.empty() && ::poll(fds.data(), fds.size(), static_cast<int>(wait.count())) > 0) {
        for (std::size_t i = 0; i < fds.size(); ++i) {
            // A watch may end another one, or itself, on the way.
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)) || watches[i]->cancelled) continue;
            any = true;
            watches[i]->readable();
        }
    }
    runPosted();
    return any;
}

// Cancelled entries stay in the list until the next `takeDue`, so they are left out here. A
// repeating timer counts once, and undelayed posts are not counted.
std::size_t ManualEventLoop::pending() const {
    std::lock_guard lock(lock_);
    return static_cast<std::size_t>(std::count_if(
        entries_.begin(), entries_.end(), [](const auto& entry) { return !entry->cancelled.load(); }));
}

std::function<void()> ManualEventLoop::takePosted() {
    std::lock_guard lock(lock_);
    if (posted_.empty()) return nullptr;
    auto work = std::move(posted_.front());
    posted_.erase(posted_.begin());
    return work;
}

std::shared_ptr<ManualEventLoop::Entry> ManualEventLoop::takeDue(std::int64_t end) {
    std::lock_guard lock(lock_);
    std::erase_if(entries_, [](const auto& entry) { return entry->cancelled.load(); });
    auto first = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
        return a->due != b->due ? a->due < b->due : a->order < b->order;
    });
    if (first == entries_.end() || (*first)->due > end) return nullptr;
    auto entry = *first;
    // The clock moves before the work runs, so the work reads its own due time from `now`.
    time_ = std::max(time_, entry->due);
    // The next run is set from the due time, so a repeating timer does not drift, and it is set
    // before the work runs, so a nested `advance` finds it already moved on.
    if (entry->interval > 0)
        entry->due += entry->interval;
    else
        entries_.erase(first);
    return entry;
}

std::shared_ptr<ManualEventLoop::Entry> ManualEventLoop::add(std::chrono::milliseconds delay,
                                                             std::int64_t interval,
                                                             std::function<void()> work) {
    std::lock_guard lock(lock_);
    auto entry = std::make_shared<Entry>();
    // A negative delay counts as zero: due at the current time, but still run only by `advance`.
    entry->due = time_ + std::max<std::int64_t>(0, delay.count());
    entry->interval = interval;
    entry->order = made_++;
    entry->work = std::move(work);
    entries_.push_back(entry);
    return entry;
}

void ManualEventLoop::post(std::function<void()> work, std::chrono::milliseconds delay) {
    // Only a positive delay makes an entry; anything else joins the queue, which `runPosted`
    // empties without moving time.
    if (delay.count() > 0) {
        add(delay, 0, std::move(work));
        return;
    }
    std::lock_guard lock(lock_);
    posted_.push_back(std::move(work));
}

std::unique_ptr<Scheduler::Timer> ManualEventLoop::later(double seconds, std::function<void()> work) {
    return std::make_unique<EntryTimer>(add(milliseconds(seconds), 0, std::move(work)));
}

std::unique_ptr<Scheduler::Timer> ManualEventLoop::every(double seconds, std::function<void()> work) {
    // An interval under a millisecond would never let time move on.
    const auto interval = std::max<std::int64_t>(1, milliseconds(seconds).count());
    // The first run comes one interval from now, not at once.
    return std::make_unique<EntryTimer>(add(std::chrono::milliseconds(interval), interval, std::move(work)));
}

// The receiver is only a lifetime token: the posts sent to it hold it weakly.
std::shared_ptr<EventLoop::Receiver> ManualEventLoop::receiver() {
    return std::make_shared<ManualReceiver>();
}

std::shared_ptr<EventLoop::Receiver> ManualEventLoop::mainReceiver() {
    return std::make_shared<ManualReceiver>();
}

void ManualEventLoop::post(const std::shared_ptr<Receiver>& receiver, std::function<void()> call,
                           std::chrono::milliseconds delay) {
    if (!receiver) return;
    // Calls still pending when their receiver goes are dropped.
    post(
        [weak = std::weak_ptr(receiver), call = std::move(call)] {
            // The receiver is tested but not held during the call, so the call may itself release
            // the last owner.
            if (weak.lock()) call();
        },
        delay);
}

std::unique_ptr<EventLoop::Handle> ManualEventLoop::watchReadable(int fd, std::function<void()> readable) {
    auto watch = std::make_shared<Watch>();
    watch->fd = fd;
    watch->readable = std::move(readable);
    std::lock_guard lock(lock_);
    watches_.push_back(watch);
    return std::make_unique<WatchHandle>(std::move(watch));
}

std::unique_ptr<ChildStream> ManualEventLoop::startChild(const CommandLine& command,
                                                         ChildStream::Handlers handlers) {
    if (children) return children(command, std::move(handlers));
    // The caller hears the failure before it gets the null stream back.
    if (handlers.failed) handlers.failed("no child processes on a manual event loop");
    return nullptr;
}

}  // namespace roomtrace
