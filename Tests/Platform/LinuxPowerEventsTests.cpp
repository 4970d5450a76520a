#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <QCoreApplication>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "Platform/ManualEventLoop.hpp"
#include "Platform/linux/live/LinuxPowerEvents.hpp"
#include "Platform/qt/QtEventLoop.hpp"
#include "Support/ChildProcess.hpp"
#include "Support/TestEnv.hpp"
#include "Support/Wait.hpp"
#include "UniqueFd.hpp"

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

// Runs the event loop (`turn`, Qt's by default) until the fake logind reports a line starting with
// `prefix`; that line, or empty.
std::string pumpUntilLine(
    ChildProcess& fake, const std::string& prefix,
    const std::function<void()>& turn = [] { test::runEvents(10ms); }) {
    std::string found;
    test::waitUntil(
        [&] {
            while (auto line = fake.readLine(5ms)) {
                if (line->rfind(prefix, 0) != 0) continue;
                found = *line;
                return true;
            }
            return false;
        },
        10s, turn);
    return found;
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
    QtEventLoop loop;
    auto mainThread = std::this_thread::get_id();

    std::vector<PowerMessage> seen;
    bool offMainThread = false;
    long long sleepHandlerReturned = 0;
    {
        LinuxPowerEvents power(loop, login.bus.address());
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
    QtEventLoop loop;
    // A socket that takes the connection and never says a word.
    std::string silentPath = (dir / "silent").string();
    const UniqueFd silent(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un name{};
    name.sun_family = AF_UNIX;
    std::snprintf(name.sun_path, sizeof name.sun_path, "%s", silentPath.c_str());
    ASSERT_EQ(::bind(silent.get(), reinterpret_cast<sockaddr*>(&name), sizeof name), 0);
    ASSERT_EQ(::listen(silent.get(), 4), 0);
    for (std::string address :
         {"unix:path=" + (dir / "missing").string(), emptyBus.address(), "unix:path=" + silentPath}) {
        LinuxPowerEvents power(loop, address);
        bool called = false;
        EXPECT_FALSE(power.start([&](PowerMessage) { called = true; })) << address;
        QCoreApplication::processEvents();
        EXPECT_FALSE(called);
    }
}

// The system bus restarts under a running registration, then logind alone does: each time the
// registration and the lock come back by themselves, and the next sleep and wake are seen.
TEST(LinuxPowerEvents, SleepAndWakeStillComeAfterTheBusAndLogindRestart) {
    TempDir dir;
    auto folder = dir / "bus";
    // Without the daemon's identity, as the system bus's address is given: a restarted daemon has a new one.
    const std::string address = "unix:path=" + (folder / "bus").string();
    std::optional<PrivateBus> bus(std::in_place, folder);
    ASSERT_FALSE(bus->address().empty());
    auto login = std::make_unique<ChildProcess>(test::supportProgram("fake-bus-service"),
                                                std::vector<std::string>{address, "login1"});
    ASSERT_EQ(login->readLine(10s), "READY");
    // The sockets are real and waited for in real time; the waits between attempts to reach a bus that
    // went away pass on the loop's clock, a second a turn.
    ManualEventLoop loop;
    auto turn = [&] {
        loop.runReady(10ms);
        loop.advance(1);
    };

    std::vector<PowerMessage> seen;
    LinuxPowerEvents power(loop, address);
    ASSERT_TRUE(power.start([&](PowerMessage message) { seen.push_back(message); }));
    EXPECT_EQ(login->readLine(5s), "INHIBIT 1 sleep delay");

    auto sleepAndWake = [&](ChildProcess& fake) {
        seen.clear();
        fake.writeLine("sleep");
        EXPECT_FALSE(pumpUntilLine(fake, "RELEASED ", turn).empty());
        fake.writeLine("wake");
        EXPECT_FALSE(pumpUntilLine(fake, "INHIBIT ", turn).empty());
        EXPECT_EQ(seen, (std::vector{PowerMessage::willSleep, PowerMessage::hasPoweredOn}));
    };

    // The bus daemon goes (the fake logind with it) and a new one comes at the same address.
    login->writeLine("");
    bus.reset();
    EXPECT_EQ(login->finish(), 0);
    bus.emplace(folder);
    ASSERT_FALSE(bus->address().empty());
    login = std::make_unique<ChildProcess>(test::supportProgram("fake-bus-service"),
                                           std::vector<std::string>{address, "login1"});
    ASSERT_EQ(login->readLine(10s), "READY");
    ASSERT_EQ(pumpUntilLine(*login, "INHIBIT ", turn), "INHIBIT 1 sleep delay");
    sleepAndWake(*login);

    // logind alone restarts on the same bus.
    login.reset();
    login = std::make_unique<ChildProcess>(test::supportProgram("fake-bus-service"),
                                           std::vector<std::string>{address, "login1"});
    ASSERT_EQ(login->readLine(10s), "READY");
    ASSERT_EQ(pumpUntilLine(*login, "INHIBIT ", turn), "INHIBIT 1 sleep delay");
    sleepAndWake(*login);

    // Gone for good: the registration waits quietly, and goes with its object without a word or a hang.
    login.reset();
    bus.reset();
    seen.clear();
    loop.runReady(100ms);
    // Attempts go on, more and more seldom: one is always due.
    for (int i = 0; i < 10; ++i) turn();
    loop.advance(120);
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(loop.pending(), 1u);
}
