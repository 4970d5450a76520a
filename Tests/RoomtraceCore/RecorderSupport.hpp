#pragma once

// The platform fakes the recorder watches, and an event loop to run it in.

#define QT_NO_EMIT
#include <QCoreApplication>

#include "Platform/Platform.hpp"
#include "Support/FakeDevices.hpp"
#include "Support/FakeProcesses.hpp"
#include "Support/Wait.hpp"

namespace roomtrace::test {

// One Qt application for the test; the recorder's timers and its stream child run in its event loop.
struct QtApp {
    static inline int argc = 1;
    static inline char name[] = "roomtrace-test";
    static inline char* argv[] = {name, nullptr};
    QCoreApplication app{argc, argv};
};

}  // namespace roomtrace::test
