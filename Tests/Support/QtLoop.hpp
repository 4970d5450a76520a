#pragma once

// Qt's event loop for what the tests watch, handed to the code under test as its EventLoop. It holds no
// state of its own, so one serves every test of a program.

#include "Platform/qt/QtEventLoop.hpp"

namespace roomtrace::test {

inline QtEventLoop qtLoop;

}  // namespace roomtrace::test
