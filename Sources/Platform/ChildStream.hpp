#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace roomtrace {

// A program and its arguments, as a child process is started.
struct CommandLine {
    std::string program;
    std::vector<std::string> arguments;

    bool operator==(const CommandLine&) const = default;
};

// A child process whose standard output reaches the thread that started it, through that thread's event
// loop (EventLoop::startChild). Its standard input and error are the null device. Destroying it ends a
// child still running, and whatever the child started, without calling a handler.
class ChildStream {
  public:
    struct Handlers {
        // A chunk of the child's standard output, as it came (lines may be cut anywhere).
        std::function<void(std::string_view bytes)> output;
        // The child ended; its last output came before.
        std::function<void()> ended;
        // The child could not be started, with the reason; said before the start returns.
        std::function<void(const std::string& why)> failed;
    };

    virtual ~ChildStream() = default;

    // Whether the child runs now.
    virtual bool running() const = 0;
};

}  // namespace roomtrace
