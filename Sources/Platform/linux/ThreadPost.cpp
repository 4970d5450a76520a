/*
 * Takes one receiver from the loop at construction and passes it along with each piece of work.
 */
#include "Platform/linux/ThreadPost.hpp"

namespace roomtrace {

ThreadPost::ThreadPost(EventLoop* loop) : loop_(loop) {
    if (loop_) receiver_ = loop_->receiver();
}

ThreadPost::~ThreadPost() = default;

void ThreadPost::post(std::function<void()> work) const {
    if (loop_ && receiver_) loop_->post(receiver_, std::move(work));
}

}  // namespace roomtrace
