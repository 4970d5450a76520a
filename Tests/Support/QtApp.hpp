#pragma once

// One Qt application for a test whose code under test runs timers, sockets or queued calls in the event
// loop (run it with `waitWithEvents` or `runEvents` of Support/Wait.hpp).

#include <QCoreApplication>

namespace roomtrace::test {

struct QtApp {
    static inline int argc = 1;
    static inline char name[] = "roomtrace-test";
    static inline char* argv[] = {name, nullptr};
    QCoreApplication app{argc, argv};
};

}  // namespace roomtrace::test
