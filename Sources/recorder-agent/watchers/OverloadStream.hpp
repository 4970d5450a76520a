#pragma once

#include <QObject>
#include <QPointer>
#include <QProcess>
#include <optional>
#include <string>

#include "Log.hpp"
#include "Platform/Platform.hpp"
#include "Rules/OverloadParser.hpp"

namespace roomtrace::agent {

// Follows the audio daemon's overload reports through a child process (or, for tests and replays, once
// from a file) and writes one AUDIO_OVERLOAD line per 10 s in which there were any. A child that ends is
// started again 30 s later (OVERLOAD_WATCH); one that cannot be started is said once.
class OverloadStream {
  public:
    OverloadStream(Log& log, Runtime& runtime, CommandLine command, std::optional<std::string> replayFile);
    ~OverloadStream();

    void setUp();  // the 10 s summary
    void start();
    void summary();
    // The agent is stopping: the child is ended without a line and without a restart.
    void stop();

    // One chunk of the child's output.
    void output(const QByteArray& bytes);
    OverloadParser& parser() { return parser_; }

  private:
    Log& log_;
    Runtime& runtime_;
    CommandLine command_;
    std::optional<std::string> replayFile_;
    OverloadParser parser_;
    std::string partial_;
    QPointer<QProcess> child_;
};

}  // namespace roomtrace::agent
