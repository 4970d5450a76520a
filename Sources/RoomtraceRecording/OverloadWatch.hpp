#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/ChildStream.hpp"
#include "Platform/Platform.hpp"
#include "OverloadParser.hpp"
#include "Utf8Stream.hpp"

namespace roomtrace {

// Follows the audio server's overloads and sums them up, for the background agent and the in-process
// recorder alike. The feed is either a program that prints recorded log-stream lines (a child process
// started again `restartAfter` seconds after it ends, never after it could not be started), or the audio
// server's own reports (which say when the server cannot be watched, and when it can again). The watch
// writes OVERLOAD_WATCH when it stops or comes back, and each `summary` writes one AUDIO_OVERLOAD when
// there were overloads since the last one. Used on the thread that runs the event loop.
class OverloadWatch {
  public:
    struct Hooks {
        using Write = std::function<void(const std::string& kind, std::vector<std::string> fields)>;
        // Writes one line: the keyword, then its fields.
        Write write;
        // Runs `work` once on this thread, `seconds` from now.
        std::function<void(double seconds, std::function<void()> work)> later;
        // Starts a child whose output reaches this thread (EventLoop::startChild).
        std::function<std::unique_ptr<ChildStream>(const CommandLine&, ChildStream::Handlers)> startChild;

        // Hooks that write through `write` and wait and start children on `loop` (nothing without one).
        static Hooks on(EventLoop* loop, Write write);
    };

    // Both recorders sum up every this many seconds.
    static constexpr double summaryPeriod = 10;
    // An ended child is started again this many seconds later; its line says so.
    static constexpr double restartDelay = 30;

    OverloadWatch(OverloadFeed feed, Hooks hooks, double restartAfter = restartDelay);
    ~OverloadWatch();
    OverloadWatch(const OverloadWatch&) = delete;
    OverloadWatch& operator=(const OverloadWatch&) = delete;

    // Starts following the feed. A failed start of the child is said before this returns.
    void start();
    // Counts every piece of `text` split at line breaks, the unfinished last one too, once.
    void replay(std::string_view text);
    // AUDIO_OVERLOAD with the counts since the last summary, when there were any.
    void summary();
    // Ends the child without a line and without a restart; nothing is said or counted any more.
    void stop();

    // One chunk of the child's output. A character cut between two chunks is carried to the next.
    void output(std::string_view bytes);
    // Whether a child runs now.
    bool streamRunning() const;
    const OverloadParser& parser() const { return parser_; }

  private:
    void startChild(const CommandLine& command);
    void watchSource(OverloadSource& source);
    void childEnded();
    void text(std::string_view decoded);
    void watchState(const OverloadSourceState& state);

    OverloadFeed feed_;
    Hooks hooks_;
    double restartAfter_;
    OverloadParser parser_;
    // The unfinished last line of the running child; each child starts with none.
    std::string partial_;
    Utf8Stream decoder_;
    bool stopping_ = false;
    bool sourceWatched_ = false;
    // Tells handlers and delayed work, which may outlive the watch, whether it still exists.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    // The running child; destroying it ends the child without a line and without a restart.
    std::unique_ptr<ChildStream> child_;
};

}  // namespace roomtrace
