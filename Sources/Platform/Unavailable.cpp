/*
 * Answers a fetch with a fixed error, through the event loop if there is one.
 */
#include "Platform/Unavailable.hpp"

#include "Platform/EventLoop.hpp"

namespace roomtrace {

void UnavailableUpdateFeed::fetch(const std::string&, Handler handler) {
    const UpdateFeedResult result = Error(reason);
    // Made on the first fetch and reused by later ones.
    if (loop_ && !receiver_) receiver_ = loop_->receiver();
    if (loop_ && receiver_)
        loop_->post(receiver_, [handler = std::move(handler), result] { handler(result); });
    else
        handler(result);
}

}  // namespace roomtrace
