#include "Platform/Unavailable.hpp"

#include "Platform/EventLoop.hpp"

namespace roomtrace {

void UnavailableUpdateFeed::fetch(const std::string&, Handler handler) {
    UpdateFeedResult result{{}, reason};
    EventLoop* loop = eventLoop();
    if (loop && !receiver_) receiver_ = loop->receiver();
    if (loop && receiver_)
        loop->post(receiver_, [handler = std::move(handler), result] { handler(result); });
    else
        handler(result);
}

}  // namespace roomtrace
