#pragma once

// The platform fakes the recorder watches, an event loop to run it in, and the wall clock its sessions are
// scripted against.

#define QT_NO_EMIT
#include <chrono>

#include "Platform/Platform.hpp"
#include "Support/FakeDevices.hpp"
#include "Support/FakeProcesses.hpp"
#include "Support/QtApp.hpp"
#include "Support/Wait.hpp"

namespace roomtrace::test {

inline double wallNow() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace roomtrace::test
