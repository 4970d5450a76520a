#pragma once

#include <functional>
#include <memory>

class QObject;

namespace roomtrace {

// Hands work from any thread to the thread that made this object, through that thread's Qt event
// loop. Work still queued when the object goes is dropped. Make and destroy it on the same thread.
class ThreadPost {
  public:
    ThreadPost();
    ~ThreadPost();
    ThreadPost(const ThreadPost&) = delete;
    ThreadPost& operator=(const ThreadPost&) = delete;

    void post(std::function<void()> work) const;

  private:
    std::unique_ptr<QObject> receiver_;
};

}  // namespace roomtrace
