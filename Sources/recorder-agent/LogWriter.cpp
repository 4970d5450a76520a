#include "LogWriter.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "Folders.hpp"
#include "LogLine.hpp"
#include "UniqueFd.hpp"

namespace roomtrace::agent {

namespace {

constexpr const char* program = "stagewarden-recorder";

UniqueFd openForAppend(const std::string& path) {
    return UniqueFd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
}

// Whether the file at `path`, when it is still the one open as `st`, ends in anything but a line feed.
// A file that cannot be read is taken as ending whole: nothing is known against it.
bool endsMidLine(const std::string& path, const struct stat& st) {
    if (st.st_size <= 0) return false;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat seen {};
    if (!fd || ::fstat(fd.get(), &seen) != 0 || seen.st_dev != st.st_dev || seen.st_ino != st.st_ino)
        return false;
    char last = '\n';
    return ::pread(fd.get(), &last, 1, seen.st_size - 1) == 1 && last != '\n';
}

// Whether `bytes` appended to the file open as `fd` would pass the file-size limit (ulimit -f). The
// kernel would write the part that fits: a reader looking then would see a line that is taken back.
bool pastSizeLimit(int fd, std::size_t bytes) {
    rlimit limit{};
    struct stat st {};
    if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return false;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    return static_cast<rlim_t>(st.st_size) + bytes > limit.rlim_cur;
}

}  // namespace

double LogWriter::wallClock() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

ssize_t LogWriter::systemWrite(int fd, const char* bytes, std::size_t size) {
    return ::write(fd, bytes, size);
}

Result<std::unique_ptr<LogWriter>> LogWriter::open(const std::string& path, Clock clock, std::ostream& errors,
                                                   WriteCall writeCall) {
    UniqueFd fd = openForAppend(path);
    if (!fd) return Error::fromErrno(std::string(program) + ": cannot open the log " + path);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return Error(std::string(program) + ": cannot open the log " + path + ": not a regular file");
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            return Error(std::string(program) + ": another copy is already writing the log " + path);
        return Error::fromErrno(std::string(program) + ": cannot lock the log " + path);
    }
    return std::unique_ptr<LogWriter>(
        new LogWriter(path, std::move(fd), std::move(clock), errors, std::move(writeCall)));
}

LogWriter::LogWriter(std::string path, UniqueFd fd, Clock clock, std::ostream& errors, WriteCall writeCall)
    : path_(std::move(path)),
      fd_(std::move(fd)),
      clock_(std::move(clock)),
      errors_(errors),
      writeCall_(std::move(writeCall)) {
    lookAtFile();
}

void LogWriter::lookAtFile() {
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) return;
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    lineOpen_ = endsMidLine(path_, st);
}

LogWriter::~LogWriter() = default;

std::string LogWriter::stamp(double time) {
    double whole = std::floor(time);
    auto ms = static_cast<int>((time - whole) * 1000);
    if (ms > 999) ms = 999;
    std::time_t secs = static_cast<std::time_t>(whole);
    std::tm local{};
    ::localtime_r(&secs, &local);
    return LogLine::timeText(
        {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec},
        ms);
}

std::string LogWriter::line(double time, const std::vector<std::string>& parts) {
    return LogLine::line(stamp(time), parts);
}

bool LogWriter::reopenIfMoved() {
    struct stat st {};
    if (fd_ && ::stat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) return true;
    // The path names another file or none: the old one was deleted or moved away. Write where the readers
    // look, creating the folder again when it went with the file.
    const auto folder = std::filesystem::path(path_).parent_path();
    if (auto made = Folders::make(folder); !made) {
        fail("cannot make folder " + folder.string() + ": " + made.error().message());
        return false;
    }
    UniqueFd fd = openForAppend(path_);
    if (!fd) {
        fail("cannot open the log " + path_ + ": " + std::strerror(errno));
        return false;
    }
    fd_ = std::move(fd);
    // Keep the lock on the file now named by the path; a failure here changes nothing for this agent.
    ::flock(fd_.get(), LOCK_EX | LOCK_NB);
    lookAtFile();
    return true;
}

void LogWriter::fail(const std::string& what) {
    if (failing_) return;
    failing_ = true;
    errors_ << program << ": " << what << std::endl;
}

std::string LogWriter::putDown(const std::string& text) {
    std::size_t done = 0;
    // A line that cannot fit under the limit is not begun at all.
    if (pastSizeLimit(fd_.get(), text.size())) return std::strerror(EFBIG);
    // Where the line begins in the file, known once its first bytes are down.
    off_t start = -1;
    while (done < text.size()) {
        errno = 0;
        const ssize_t put = writeCall_(fd_.get(), text.data() + done, text.size() - done);
        if (put > 0) {
            // The file is opened for appending, so the bytes went to its end and the offset stands right
            // after them.
            if (done == 0) {
                const off_t after = ::lseek(fd_.get(), 0, SEEK_CUR);
                if (after >= put) start = after - put;
            }
            done += static_cast<std::size_t>(put);
            continue;
        }
        if (put < 0 && errno == EINTR) continue;
        // No progress: a call that failed says why; one that wrote nothing and said nothing does not.
        std::string reason = put < 0 && errno != 0 ? std::strerror(errno) : "short write";
        if (done > 0) {
            // Take the part back to the line's start, so that the next line does not continue it.
            if (start < 0 || ::ftruncate(fd_.get(), start) != 0)
                reason += std::string("; the part written could not be taken back: ") +
                          (start < 0 ? "its place is unknown" : std::strerror(errno));
        }
        return reason;
    }
    return {};
}

void LogWriter::write(const std::vector<std::string>& parts) {
    std::string text = line(clock_(), parts);
    if (!reopenIfMoved()) return;
    // While no line could be put down the room may have come back by the file being cut short.
    if (lineOpen_ && failing_) lookAtFile();
    // The torn line's end goes down in the same write as the line, so it is taken back with it.
    if (lineOpen_) text.insert(0, 1, '\n');
    if (auto reason = putDown(text); !reason.empty()) {
        fail("cannot write to the log " + path_ + ": " + reason);
        return;
    }
    failing_ = false;
    lineOpen_ = false;
}

}  // namespace roomtrace::agent
