#pragma once

#include <QObject>
#include <QProcess>
#include <memory>

#include "Platform/ChildStream.hpp"

namespace roomtrace {

// A child process with a pipe, as Qt runs it: its output and its end come through the starting thread's
// event loop. The child runs in a process group of its own, with SIGTERM and SIGINT as usual even when
// its parent blocks them, so that ending it also ends whatever it started.
class QtChildStream final : public ChildStream {
  public:
    QtChildStream(const CommandLine& command, Handlers handlers);
    ~QtChildStream() override;

    bool running() const override;

  private:
    Handlers handlers_;
    // The context of every connection to the child; it goes first, so an ending child reports nothing.
    std::unique_ptr<QObject> context_;
    std::unique_ptr<QProcess> process_;
};

}  // namespace roomtrace
