#pragma once

#include "Platform/LiveServices.hpp"

namespace roomtrace {

// This system's USB hot-plug, sleep and wake, login items and notifications (the update feed is left
// empty: it is in a target of its own).
LiveServices linuxLiveServices();

}  // namespace roomtrace
