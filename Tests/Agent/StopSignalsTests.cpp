#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QCoreApplication>
#include <cerrno>
#include <chrono>

#include "StopSignals.hpp"
#include "Support/Wait.hpp"

namespace {

using roomtrace::agent::StopSignals;

bool blocked(int signal) {
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    return sigismember(&mask, signal) == 1;
}

void unblockBoth() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace

// A stop signal that comes while the signals are blocked reaches the loop, whether the system gives a
// signalfd or refuses it (then a pipe written by a handler stands in).
TEST(StopSignals, ASignalDuringStartUpIsHeardWithOrWithoutSignalfd) {
    int argc = 0;
    QCoreApplication app(argc, nullptr);
    struct Case {
        const char* what;
        StopSignals::SignalFdMaker make;
        int signal;
    } cases[] = {
        {"signalfd", StopSignals::systemSignalFd, SIGTERM},
        {"signalfd refused", [](const sigset_t&) { return errno = EMFILE, -1; }, SIGTERM},
        {"signalfd refused, SIGINT", [](const sigset_t&) { return errno = ENOSYS, -1; }, SIGINT},
    };
    for (const auto& c : cases) {
        StopSignals::block();
        ASSERT_EQ(::raise(c.signal), 0);
        int stops = 0;
        {
            StopSignals listener;
            ASSERT_FALSE(listener.listen([&] { ++stops; }, c.make)) << c.what;
            roomtrace::test::waitWithEvents([&] { return stops != 0; });
        }
        EXPECT_EQ(stops, 1) << c.what;
        unblockBoth();
    }
}

// Neither a signalfd nor a pipe: the caller gets the reason, and the signals are not left blocked with
// nobody to read them.
TEST(StopSignals, NoWayToListenSaysWhyAndUnblocks) {
    int argc = 0;
    QCoreApplication app(argc, nullptr);
    StopSignals::block();
    // No descriptor left, so the pipe cannot be made either: the limit sits at the lowest free number.
    struct rlimit limit {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    int lowestFree = ::dup(0);
    ASSERT_GE(lowestFree, 0);
    ::close(lowestFree);
    struct rlimit none = limit;
    none.rlim_cur = static_cast<rlim_t>(lowestFree);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
    StopSignals listener;
    auto failure = listener.listen([] {}, [](const sigset_t&) { return errno = EMFILE, -1; });
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ASSERT_TRUE(failure);
    EXPECT_NE(failure->find("signalfd"), std::string::npos) << *failure;
    EXPECT_FALSE(blocked(SIGTERM));
    EXPECT_FALSE(blocked(SIGINT));
}
