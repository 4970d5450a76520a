#include "StopSignals.hpp"

#include <fcntl.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace roomtrace::agent {

namespace {

sigset_t stopSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

// The write end of the pipe for the signal handler; one per process, as signal actions are.
std::atomic<int> pipeWriteFd{-1};

void onStopSignal(int) {
    int saved = errno;
    int fd = pipeWriteFd.load();
    if (fd >= 0) {
        char byte = 1;
        // A full pipe already holds a stop that the loop has not read.
        [[maybe_unused]] auto written = ::write(fd, &byte, 1);
    }
    errno = saved;
}

}  // namespace

void StopSignals::block() {
    sigset_t set = stopSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int StopSignals::systemSignalFd(const sigset_t& set) {
    return ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
}

StopSignals::~StopSignals() {
    notifier_.reset();
    if (pipe_) {
        ::sigaction(SIGTERM, &oldTerm_, nullptr);
        ::sigaction(SIGINT, &oldInt_, nullptr);
        if (int fd = pipeWriteFd.exchange(-1); fd >= 0) ::close(fd);
    }
    if (readFd_ >= 0) ::close(readFd_);
}

std::optional<std::string> StopSignals::listen(std::function<void()> stop, const SignalFdMaker& make) {
    stop_ = std::move(stop);
    sigset_t set = stopSet();
    int fd = make(set);
    if (fd < 0) {
        if (auto failed = listenOnPipe(errno)) return failed;
    } else {
        readFd_ = fd;
    }
    notifier_ = std::make_unique<QSocketNotifier>(readFd_, QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { readable(); });
    return std::nullopt;
}

std::optional<std::string> StopSignals::listenOnPipe(int signalFdError) {
    int ends[2];
    sigset_t set = stopSet();
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) < 0) {
        int pipeError = errno;
        // Nothing would ever read a blocked signal: let it end the process the ordinary way instead.
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        return std::string("cannot listen for SIGTERM and SIGINT (signalfd: ") +
               std::strerror(signalFdError) + "; pipe: " + std::strerror(pipeError) + ")";
    }
    readFd_ = ends[0];
    pipeWriteFd.store(ends[1]);
    pipe_ = true;
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, &oldTerm_);
    ::sigaction(SIGINT, &action, &oldInt_);
    // A signal that came while they were blocked is handled now, and waits in the pipe.
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return std::nullopt;
}

void StopSignals::readable() {
    if (pipe_) {
        char byte;
        if (::read(readFd_, &byte, 1) != 1) return;
    } else {
        signalfd_siginfo info{};
        if (::read(readFd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) return;
    }
    if (stop_) stop_();
}

}  // namespace roomtrace::agent
