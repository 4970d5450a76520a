#pragma once

#include <functional>
#include <memory>

#include "Platform/EventLoop.hpp"
#include "Platform/UpdateFeed.hpp"

namespace roomtrace {

// The maker of this system's update feed, for LiveServices::updateFeed; its deadlines are timed on `loop`,
// which must outlive every feed it makes.
std::function<std::shared_ptr<UpdateFeed>()> linuxUpdateFeedMaker(EventLoop& loop);

}  // namespace roomtrace
