#pragma once

#include <functional>
#include <memory>

#include "Platform/EventLoop.hpp"

namespace roomtrace {

// Hands work from any thread to the thread that made this object, through that thread's event loop
// (EventLoop.hpp). Work still queued when the object goes is dropped; without an event loop (`loop`
// null), work is dropped at once. Make and destroy it on the same thread.
class ThreadPost {
  public:
    explicit ThreadPost(EventLoop* loop);
    ~ThreadPost();
    ThreadPost(const ThreadPost&) = delete;
    ThreadPost& operator=(const ThreadPost&) = delete;

    void post(std::function<void()> work) const;

  private:
    EventLoop* loop_;
    std::shared_ptr<EventLoop::Receiver> receiver_;
};

}  // namespace roomtrace
