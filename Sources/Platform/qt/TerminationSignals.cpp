#include "Platform/qt/TerminationSignals.hpp"

#include <fcntl.h>
#include <string.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

namespace roomtrace {

namespace {

enum class Choice { none, blocked, caught };

// The write end of the pipe for the signal handler, which can reach nothing but globals.
std::atomic<int> pipeWriteFd{-1};

// The process's choice, made on the main thread before anything listens.
struct Chosen {
    Choice how = Choice::none;
    std::vector<int> numbers;
    // `catchInPipe`'s pipe, kept for the rest of the process.
    PipeEnds caught;
    // A signal during the process's last moments finds no handler's pipe rather than a closed one.
    ~Chosen() {
        if (caught.write) pipeWriteFd.store(-1);
    }
};
Chosen chosen;

extern "C" void onTerminationSignal(int) {
    const int saved = errno;
    const int fd = pipeWriteFd.load();
    if (fd >= 0) {
        char byte = 1;
        // A full pipe already holds a signal that the loop has not read.
        [[maybe_unused]] auto written = ::write(fd, &byte, 1);
    }
    errno = saved;
}

sigset_t setOf(const std::vector<int>& numbers) {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : numbers) sigaddset(&set, signal);
    return set;
}

// "SIGTERM and SIGINT".
std::string namesOf(const std::vector<int>& numbers) {
    std::string names;
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        if (i > 0) names += i + 1 == numbers.size() ? " and " : ", ";
        const char* abbreviation = ::sigabbrev_np(numbers[i]);
        names += abbreviation ? std::string("SIG") + abbreviation : "signal " + std::to_string(numbers[i]);
    }
    return names;
}

// Points every signal at the pipe's handler; the actions it replaces go to `replaced` when given.
bool handle(const std::vector<int>& numbers, std::vector<std::pair<int, struct sigaction>>* replaced) {
    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    bool ok = true;
    for (int signal : numbers) {
        struct sigaction before {};
        const bool caught = ::sigaction(signal, &action, &before) == 0;
        if (caught && replaced) replaced->emplace_back(signal, before);
        ok = caught && ok;
    }
    return ok;
}

}  // namespace

struct TerminationSignals::Replaced {
    std::vector<std::pair<int, struct sigaction>> actions;
    // This listener's write end, and the one the handler wrote to before it.
    UniqueFd writeFd;
    int previousWriteFd = -1;
};

int TerminationSignals::systemSignalFd(const sigset_t& set) {
    return ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
}

void TerminationSignals::block(std::initializer_list<int> which) {
    chosen.how = Choice::blocked;
    chosen.numbers.assign(which);
    sigset_t set = setOf(chosen.numbers);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool TerminationSignals::catchInPipe(std::initializer_list<int> which) {
    if (!chosen.caught.read) {
        chosen.caught = PipeEnds::make(O_NONBLOCK);
        if (!chosen.caught.read) return false;
    }
    chosen.how = Choice::caught;
    chosen.numbers.assign(which);
    pipeWriteFd.store(chosen.caught.write.get());
    return handle(chosen.numbers, nullptr);
}

TerminationSignals::TerminationSignals() = default;

TerminationSignals::~TerminationSignals() {
    notifier_.reset();
    if (replaced_) {
        for (const auto& [signal, action] : replaced_->actions) ::sigaction(signal, &action, nullptr);
        pipeWriteFd.store(replaced_->previousWriteFd);
    }
}

Result<void> TerminationSignals::listen(std::function<void()> stop, const SignalFdMaker& make) {
    stop_ = std::move(stop);
    switch (chosen.how) {
        case Choice::none:
            return Error("no termination signal was blocked or caught");
        case Choice::caught:
            readFd_ = chosen.caught.read.get();
            pipe_ = true;
            break;
        case Choice::blocked:
            if (UniqueFd fd(make(setOf(chosen.numbers))); fd) {
                owned_ = std::move(fd);
                readFd_ = owned_.get();
            } else if (auto piped = listenOnPipe(errno); !piped) {
                return piped;
            }
            break;
    }
    notifier_ = std::make_unique<QSocketNotifier>(readFd_, QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { readable(); });
    return {};
}

Result<void> TerminationSignals::listenOnPipe(int signalFdError) {
    sigset_t set = setOf(chosen.numbers);
    PipeEnds ends = PipeEnds::make(O_NONBLOCK);
    if (!ends.read) {
        const int pipeError = errno;
        // Nothing would ever read a blocked signal: let it end the process the ordinary way instead.
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        return Error("cannot listen for " + namesOf(chosen.numbers) + " (signalfd: " +
                     std::strerror(signalFdError) + "; pipe: " + std::strerror(pipeError) + ")");
    }
    owned_ = std::move(ends.read);
    readFd_ = owned_.get();
    pipe_ = true;
    replaced_ = std::make_unique<Replaced>();
    replaced_->previousWriteFd = pipeWriteFd.exchange(ends.write.get());
    replaced_->writeFd = std::move(ends.write);
    handle(chosen.numbers, &replaced_->actions);
    // A signal that came while they were blocked is handled now, and waits in the pipe.
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return {};
}

void TerminationSignals::readable() {
    if (pipe_) {
        // However many signals came, they ask for the one same end.
        char bytes[64];
        ssize_t total = 0;
        for (ssize_t got; (got = ::read(readFd_, bytes, sizeof bytes)) > 0;) total += got;
        if (total == 0) return;
    } else {
        signalfd_siginfo info{};
        if (::read(readFd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) return;
    }
    if (stop_) stop_();
}

}  // namespace roomtrace
