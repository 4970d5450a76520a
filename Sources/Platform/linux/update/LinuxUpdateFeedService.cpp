#include "Platform/linux/update/LinuxUpdateFeedService.hpp"

#include "Platform/linux/update/LinuxUpdateFeed.hpp"

namespace roomtrace {

std::shared_ptr<UpdateFeed> makeLinuxUpdateFeed() { return std::make_shared<LinuxUpdateFeed>(); }

}  // namespace roomtrace
