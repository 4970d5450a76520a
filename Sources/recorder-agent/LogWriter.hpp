#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "Log.hpp"
#include "Result.hpp"
#include "UniqueFd.hpp"

namespace roomtrace::agent {

// The agent's text log: one line per observation, each written with one write(2) at the file's end, so
// that a reader or a crash never sees half a line. The writer holds an exclusive lock on the file for the
// agent's lifetime, so a second agent on the same log refuses to start instead of doubling every line.
// A log that ends in an unfinished line (a power cut, a process killed mid-write) has that line ended
// with a line feed before the writer's first line, appended, so the torn line never swallows the next.
class LogWriter : public Log {
  public:
    using Clock = std::function<double()>;
    // The write(2) the writer puts its bytes down with; tests hand one that writes less or fails.
    using WriteCall = std::function<ssize_t(int fd, const char* bytes, std::size_t size)>;
    static ssize_t systemWrite(int fd, const char* bytes, std::size_t size);

    // Opens `path` for appending, creating it when missing, and locks it. On failure: the one line
    // to print on standard error, naming the path and the reason.
    static Result<std::unique_ptr<LogWriter>> open(const std::string& path, Clock clock, std::ostream& errors,
                                                   WriteCall writeCall = systemWrite);
    ~LogWriter() override;
    LogWriter(const LogWriter&) = delete;
    LogWriter& operator=(const LogWriter&) = delete;

    // Writes one line stamped with the clock's current time. When the path no longer names the open file
    // (deleted or moved away) the file is opened again, created when needed, before writing. A write
    // that puts down only part of the line is followed by the rest; a line that cannot be finished is
    // taken back whole, so the file holds whole lines only. A failed line is said once on the error
    // stream per run of failures, with the reason of the call that failed; the agent goes on.
    void write(const std::vector<std::string>& parts) override;
    using Log::write;

    const std::string& path() const { return path_; }

    // The log's line for `parts` at `time`, in the machine's local time.
    static std::string line(double time, const std::vector<std::string>& parts);
    // The log's time text of `time` in the machine's local time, milliseconds cut, not rounded.
    static std::string stamp(double time);

    // The wall clock, seconds since 1970.
    static double wallClock();

  private:
    LogWriter(std::string path, UniqueFd fd, Clock clock, std::ostream& errors, WriteCall writeCall);
    bool reopenIfMoved();
    // Notes the open file's identity, and whether its last line is unfinished.
    void lookAtFile();
    // The reason the line could not be put down whole, or empty once it is.
    std::string putDown(const std::string& text);
    void fail(const std::string& what);

    std::string path_;
    UniqueFd fd_;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    Clock clock_;
    std::ostream& errors_;
    WriteCall writeCall_;
    bool failing_ = false;
    // The file ends in an unfinished line: the next line put down starts with a line feed.
    bool lineOpen_ = false;
};

}  // namespace roomtrace::agent
