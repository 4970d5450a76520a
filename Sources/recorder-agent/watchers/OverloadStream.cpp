/*
 * Ties OverloadWatch to the agent: its lines go to the log through a hook on the runtime's loop, a
 * timer asks for the summaries, and start() either runs the watch live or replays a file.
 */
#include "watchers/OverloadStream.hpp"

#include "FileRead.hpp"
#include "Text.hpp"

namespace roomtrace::agent {

OverloadStream::OverloadStream(Log& log, Runtime& runtime, OverloadFeed feed,
                               std::optional<std::string> replayFile)
    : runtime_(runtime),
      replayFile_(std::move(replayFile)),
      watch_(std::move(feed),
             OverloadWatch::Hooks::on(&runtime.loop(),
                                      [&log](const std::string& kind, std::vector<std::string> fields) {
                                          // The hook holds the log by reference, so the log has to
                                          // outlive this object.
                                          log.write(kind, std::move(fields));
                                      }),
             OverloadWatch::restartDelay) {}

void OverloadStream::setUp() {
    summaryTimer_ = runtime_.every(OverloadWatch::summaryPeriod, [this] { summary(); });
}

void OverloadStream::start() {
    if (!replayFile_) return watch_.start();
    // A file that cannot be read, or is not UTF-8, adds nothing and says nothing.
    std::string text = readWholeFile(*replayFile_).value_or("");
    // replay() still runs, with an empty text.
    if (!isValidUtf8(text)) text.clear();
    watch_.replay(text);
}

}  // namespace roomtrace::agent
