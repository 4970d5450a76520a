#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <QCoreApplication>
#include <chrono>
#include <cstdio>
#include <thread>

#include "Platform/linux/live/LinuxPowerEvents.hpp"
#include "Support/ChildProcess.hpp"
#include "Support/TestEnv.hpp"

using namespace roomtrace;
using namespace std::chrono_literals;
using roomtrace::test::ChildProcess;
using roomtrace::test::PrivateBus;

namespace {

long long monotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000000000LL + now.tv_nsec;
}

// Runs the event loop until the fake logind reports a line starting with `prefix`; that line, or empty.
std::string pumpUntilLine(ChildProcess& fake, const std::string& prefix) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        while (auto line = fake.readLine(5ms))
            if (line->rfind(prefix, 0) == 0) return *line;
    }
    return {};
}

struct Login1 {
    TempDir dir;
    PrivateBus bus{dir / "bus"};
    ChildProcess fake{test::supportProgram("fake-bus-service"), {bus.address(), "login1"}};
    bool ready = fake.readLine(10s) == "READY";
};

}  // namespace

TEST(LinuxPowerEvents, SleepIsHeldUntilTheHandlerReturnsAndTheLockComesBackAfterWake) {
    Login1 login;
    ASSERT_TRUE(login.ready);
    int argc = 0;
    QCoreApplication app(argc, nullptr);
    auto mainThread = std::this_thread::get_id();

    std::vector<PowerMessage> seen;
    bool offMainThread = false;
    long long sleepHandlerReturned = 0;
    {
        LinuxPowerEvents power(login.bus.address());
        ASSERT_TRUE(power.start([&](PowerMessage message) {
            seen.push_back(message);
            offMainThread |= std::this_thread::get_id() != mainThread;
            if (message == PowerMessage::willSleep) {
                // Long enough that a lock closed before the handler ran would be seen as such.
                std::this_thread::sleep_for(50ms);
                sleepHandlerReturned = monotonicNs();
            }
        }));
        EXPECT_EQ(login.fake.readLine(5s), "INHIBIT 1 sleep delay");

        login.fake.writeLine("sleep");
        std::string released = pumpUntilLine(login.fake, "RELEASED 1 ");
        ASSERT_FALSE(released.empty());
        ASSERT_EQ(seen, std::vector{PowerMessage::willSleep});
        EXPECT_GE(std::stoll(released.substr(11)), sleepHandlerReturned);

        login.fake.writeLine("wake");
        EXPECT_EQ(pumpUntilLine(login.fake, "INHIBIT "), "INHIBIT 2 sleep delay");
        EXPECT_EQ(seen, (std::vector{PowerMessage::willSleep, PowerMessage::hasPoweredOn}));
        EXPECT_FALSE(offMainThread);
    }
    // The lock taken after the wake goes with the object.
    EXPECT_EQ(login.fake.readLine(5s).value_or("").rfind("RELEASED 2 ", 0), 0u);
}

TEST(LinuxPowerEvents, NoBusOrNoLogindFailsTheRegistration) {
    TempDir dir;
    PrivateBus emptyBus(dir / "bus");
    ASSERT_FALSE(emptyBus.address().empty());
    int argc = 0;
    QCoreApplication app(argc, nullptr);
    // A socket that takes the connection and never says a word.
    std::string silentPath = (dir / "silent").string();
    int silent = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un name{};
    name.sun_family = AF_UNIX;
    std::snprintf(name.sun_path, sizeof name.sun_path, "%s", silentPath.c_str());
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&name), sizeof name), 0);
    ASSERT_EQ(::listen(silent, 4), 0);
    for (std::string address :
         {"unix:path=" + (dir / "missing").string(), emptyBus.address(), "unix:path=" + silentPath}) {
        LinuxPowerEvents power(address);
        bool called = false;
        EXPECT_FALSE(power.start([&](PowerMessage) { called = true; })) << address;
        QCoreApplication::processEvents();
        EXPECT_FALSE(called);
    }
    ::close(silent);
}
