/*
 * Keeps two process-wide pointers, null until their setters run; the services struct is borrowed,
 * not copied, so its owner must keep it alive.
 */
#include "Platform/LiveServices.hpp"

namespace roomtrace {

namespace {

const LiveServices* installed = nullptr;
UpdateFeedMaker installedUpdateFeed = nullptr;

}  // namespace

const LiveServices* liveServices() { return installed; }

void setLiveServices(const LiveServices* services) { installed = services; }

UpdateFeedMaker updateFeedMaker() { return installedUpdateFeed; }

void setUpdateFeedMaker(UpdateFeedMaker maker) { installedUpdateFeed = maker; }

}  // namespace roomtrace
