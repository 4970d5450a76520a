#include "Platform/linux/ThreadPost.hpp"

namespace roomtrace {

ThreadPost::ThreadPost() {
    if (EventLoop* loop = eventLoop()) receiver_ = loop->receiver();
}

ThreadPost::~ThreadPost() = default;

void ThreadPost::post(std::function<void()> work) const {
    if (EventLoop* loop = eventLoop(); loop && receiver_) loop->post(receiver_, std::move(work));
}

}  // namespace roomtrace
