#include "LogWriter.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "Platform/Folders.hpp"
#include "Rules/LogLine.hpp"
#include "UniqueFd.hpp"

namespace roomtrace::agent {

namespace {

constexpr const char* program = "stagewarden-recorder";

UniqueFd openForAppend(const std::string& path) {
    return UniqueFd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
}

}  // namespace

double LogWriter::wallClock() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

Result<std::unique_ptr<LogWriter>> LogWriter::open(const std::string& path, Clock clock,
                                                   std::ostream& errors) {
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
    return std::unique_ptr<LogWriter>(new LogWriter(path, std::move(fd), std::move(clock), errors));
}

LogWriter::LogWriter(std::string path, UniqueFd fd, Clock clock, std::ostream& errors)
    : path_(std::move(path)), fd_(std::move(fd)), clock_(std::move(clock)), errors_(errors) {
    struct stat st {};
    if (::fstat(fd_.get(), &st) == 0) {
        dev_ = st.st_dev;
        ino_ = st.st_ino;
    }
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
    Folders::make(std::filesystem::path(path_).parent_path());
    UniqueFd fd = openForAppend(path_);
    if (!fd) {
        fail("cannot open", errno);
        return false;
    }
    fd_ = std::move(fd);
    // Keep the lock on the file now named by the path; a failure here changes nothing for this agent.
    ::flock(fd_.get(), LOCK_EX | LOCK_NB);
    if (::fstat(fd_.get(), &st) == 0) {
        dev_ = st.st_dev;
        ino_ = st.st_ino;
    }
    return true;
}

void LogWriter::fail(const std::string& what, int error) {
    if (failing_) return;
    failing_ = true;
    errors_ << program << ": " << what << " the log " << path_ << ": " << std::strerror(error) << std::endl;
}

void LogWriter::write(const std::vector<std::string>& parts) {
    std::string text = line(clock_(), parts);
    if (!reopenIfMoved()) return;
    ssize_t written = ::write(fd_.get(), text.data(), text.size());
    int error = errno;
    if (written > 0 && written < static_cast<ssize_t>(text.size())) {
        // Only part of the line fit; the rest either follows now or fails with the reason.
        ssize_t rest =
            ::write(fd_.get(), text.data() + written, text.size() - static_cast<std::size_t>(written));
        error = errno;
        if (rest == static_cast<ssize_t>(text.size()) - written) written = static_cast<ssize_t>(text.size());
    }
    if (written == static_cast<ssize_t>(text.size())) {
        failing_ = false;
        return;
    }
    if (written > 0) {
        // Take the partial line back, so that the log holds whole lines only.
        off_t end = ::lseek(fd_.get(), 0, SEEK_END);
        if (end >= written) (void)::ftruncate(fd_.get(), end - written);
    }
    fail("cannot write to", error);
}

}  // namespace roomtrace::agent
