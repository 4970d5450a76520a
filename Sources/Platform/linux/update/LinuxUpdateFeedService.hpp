#pragma once

#include <memory>

#include "Platform/UpdateFeed.hpp"

namespace roomtrace {

// This system's update feed, for LiveServices::updateFeed.
std::shared_ptr<UpdateFeed> makeLinuxUpdateFeed();

}  // namespace roomtrace
