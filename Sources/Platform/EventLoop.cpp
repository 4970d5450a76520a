#include "Platform/EventLoop.hpp"

#include <atomic>

namespace roomtrace {

namespace {
// Constant-initialised, so an installer running before main finds it ready.
std::atomic<EventLoop*> installed{nullptr};
}  // namespace

EventLoop* eventLoop() { return installed.load(); }

void setEventLoop(EventLoop* loop) { installed.store(loop); }

}  // namespace roomtrace
