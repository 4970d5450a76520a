#pragma once

#include "Platform/EventLoop.hpp"
#include "Platform/LiveServices.hpp"

namespace roomtrace {

// This system's USB hot-plug, sleep and wake, login items and notifications (the update feed is left
// empty: it is in a target of its own). What they make watches and waits on `loop`, which must outlive
// it all.
LiveServices linuxLiveServices(EventLoop& loop);

}  // namespace roomtrace
