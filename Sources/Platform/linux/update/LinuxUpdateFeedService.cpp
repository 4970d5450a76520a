// Installs this system's update feed for the factory (LiveServices.hpp) before main runs.

#include "Platform/LiveServices.hpp"
#include "Platform/linux/update/LinuxUpdateFeed.hpp"

namespace roomtrace {

namespace {

const bool installed = [] {
    setUpdateFeedMaker([]() -> std::shared_ptr<UpdateFeed> { return std::make_shared<LinuxUpdateFeed>(); });
    return true;
}();

}  // namespace

}  // namespace roomtrace

// Named on the link line of every program that links the update feed, so that this file (and its
// installer) is always part of the program.
extern "C" {
extern const bool* const roomtrace_linux_update_feed;
const bool* const roomtrace_linux_update_feed = &roomtrace::installed;
}
