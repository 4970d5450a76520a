#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QCoreApplication>
#include <cerrno>
#include <chrono>
#include <string>

#include "Platform/qt/TerminationSignals.hpp"
#include "Support/Wait.hpp"

namespace {

using roomtrace::TerminationSignals;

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
TEST(TerminationSignals, ASignalDuringStartUpIsHeardWithOrWithoutSignalfd) {
    int argc = 0;
    QCoreApplication app(argc, nullptr);
    struct Case {
        const char* what;
        TerminationSignals::SignalFdMaker make;
        int signal;
    } cases[] = {
        {"signalfd", TerminationSignals::systemSignalFd, SIGTERM},
        {"signalfd refused", [](const sigset_t&) { return errno = EMFILE, -1; }, SIGTERM},
        {"signalfd refused, SIGINT", [](const sigset_t&) { return errno = ENOSYS, -1; }, SIGINT},
    };
    for (const auto& c : cases) {
        TerminationSignals::block({SIGTERM, SIGINT});
        ASSERT_EQ(::raise(c.signal), 0);
        int stops = 0;
        {
            TerminationSignals listener;
            ASSERT_TRUE(listener.listen([&] { ++stops; }, c.make)) << c.what;
            roomtrace::test::waitWithEvents([&] { return stops != 0; });
        }
        EXPECT_EQ(stops, 1) << c.what;
        unblockBoth();
    }
}

// Neither a signalfd nor a pipe: the caller gets the reason, and the signals are not left blocked with
// nobody to read them.
TEST(TerminationSignals, NoWayToListenSaysWhyAndUnblocks) {
    int argc = 0;
    QCoreApplication app(argc, nullptr);
    TerminationSignals::block({SIGTERM, SIGINT});
    // No descriptor left, so the pipe cannot be made either: the limit sits at the lowest free number.
    struct rlimit limit {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    int lowestFree = ::dup(0);
    ASSERT_GE(lowestFree, 0);
    ::close(lowestFree);
    struct rlimit none = limit;
    none.rlim_cur = static_cast<rlim_t>(lowestFree);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
    TerminationSignals listener;
    auto failure = listener.listen([] {}, [](const sigset_t&) { return errno = EMFILE, -1; });
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ASSERT_FALSE(failure.ok());
    const std::string& why = failure.error().message();
    EXPECT_EQ(why.rfind("cannot listen for SIGTERM and SIGINT (signalfd: ", 0), 0) << why;
    EXPECT_FALSE(blocked(SIGTERM));
    EXPECT_FALSE(blocked(SIGINT));
}

// Caught instead of blocked (a program whose libraries start threads of their own): a signal that comes
// before the loop listens waits for it, and every later one is heard too. The user signals stand in for
// the termination signals, which would stay caught for the rest of the test program.
TEST(TerminationSignals, CaughtSignalsBeforeAndAfterListeningAreHeard) {
    int argc = 0;
    QCoreApplication app(argc, nullptr);
    ASSERT_TRUE(TerminationSignals::catchInPipe({SIGUSR1, SIGUSR2}));
    ASSERT_EQ(::raise(SIGUSR1), 0);
    int stops = 0;
    TerminationSignals listener;
    ASSERT_TRUE(listener.listen([&] { ++stops; }));
    auto waitFor = [&](int count) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (stops < count && std::chrono::steady_clock::now() < deadline)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        return stops >= count;
    };
    EXPECT_TRUE(waitFor(1));
    ASSERT_EQ(::raise(SIGUSR2), 0);
    EXPECT_TRUE(waitFor(2));
    EXPECT_FALSE(blocked(SIGUSR1));
}
