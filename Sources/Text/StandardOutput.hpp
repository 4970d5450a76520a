#pragma once

#include <string_view>

namespace roomtrace {

// The end of a program that prints: flushes standard output and tells whether everything printed reached
// it. Output that could not be written (a full disk, a closed file) is a failure like any other: it is
// reported on standard error as "<program>: write error: <reason>" and the status becomes 1. A reader that
// closed its end of a pipe wanted no more, so that ends quietly, with status 1 as well.
int finishOutput(std::string_view program, int status);

}  // namespace roomtrace
