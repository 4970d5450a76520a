/*
 * Returns a closure that makes a new feed with default limits, holding the loop by reference.
 */
#include "Platform/linux/update/LinuxUpdateFeedService.hpp"

#include "Platform/linux/update/LinuxUpdateFeed.hpp"

namespace roomtrace {

std::function<std::shared_ptr<UpdateFeed>()> linuxUpdateFeedMaker(EventLoop& loop) {
    return [&loop] { return std::make_shared<LinuxUpdateFeed>(loop); };
}

}  // namespace roomtrace
