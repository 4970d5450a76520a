#include "Platform/LiveServices.hpp"

namespace roomtrace {

namespace {

const LiveServices* installed = nullptr;

}  // namespace

const LiveServices* liveServices() { return installed; }

void setLiveServices(const LiveServices* services) { installed = services; }

}  // namespace roomtrace
