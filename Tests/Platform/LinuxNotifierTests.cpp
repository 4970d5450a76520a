#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "Platform/linux/live/LinuxNotifier.hpp"
#include "Support/ChildProcess.hpp"
#include "Support/TestEnv.hpp"

using namespace roomtrace;
using namespace std::chrono_literals;
using roomtrace::test::ChildProcess;
using roomtrace::test::PrivateBus;

namespace {

struct NotificationServer {
    explicit NotificationServer(const std::filesystem::path& folder) : bus(folder) {}
    PrivateBus bus;
    ChildProcess fake{test::supportProgram("fake-bus-service"), {bus.address(), "notifications"}};
    bool ready = fake.readLine(10s) == "READY";
};

}  // namespace

TEST(LinuxNotifier, PostsTitleTextAndSoundOnTheSessionBus) {
    TempDir dir;
    LinuxNotifier notifier;
    {
        NotificationServer server(dir / "bus");
        ASSERT_TRUE(server.ready);
        ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", server.bus.address());
        EXPECT_TRUE(notifier.post("Stagewarden", "CS12 Play did nothing in Logic.", "Basso"));
        EXPECT_EQ(server.fake.readLine(5s),
                  "NOTIFY\tStagewarden\tStagewarden\tCS12 Play did nothing in Logic.\tBasso");
        EXPECT_TRUE(notifier.post("Stagewarden", "No sound", ""));
        EXPECT_EQ(server.fake.readLine(5s), "NOTIFY\tStagewarden\tStagewarden\tNo sound\t");
        // Bytes that are not UTF-8 cannot travel on the bus; they arrive replaced.
        EXPECT_TRUE(notifier.post("Stage\xffwarden", "bad \xc3", "Bas\x80so"));
        EXPECT_EQ(server.fake.readLine(5s),
                  "NOTIFY\tStagewarden\tStage\xef\xbf\xbdwarden\tbad \xef\xbf\xbd\tBas\xef\xbf\xbdso");
    }
    // The session bus went away under the notifier: posting fails and the process lives on.
    EXPECT_FALSE(notifier.post("Stagewarden", "gone", "Basso"));
}

// The session bus of a desktop session can go and come back at the same address while the recorder runs.
TEST(LinuxNotifier, PostsAgainWhenTheSessionBusComesBack) {
    TempDir dir;
    ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "bus" / "bus").string());
    LinuxNotifier notifier;
    for (const char* text : {"first session", "second session"}) {
        NotificationServer server(dir / "bus");
        ASSERT_TRUE(server.ready);
        EXPECT_TRUE(notifier.post("Stagewarden", text, "Basso"));
        EXPECT_EQ(server.fake.readLine(5s),
                  std::string("NOTIFY\tStagewarden\tStagewarden\t") + text + "\tBasso");
    }
    EXPECT_FALSE(notifier.post("Stagewarden", "gone", "Basso"));
}

// Under ctest every test runs in a process of its own, so each sees its own session bus.
TEST(LinuxNotifier, NoNotificationServerGivesFalse) {
    TempDir dir;
    PrivateBus bus(dir / "bus");
    ASSERT_FALSE(bus.address().empty());
    ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", bus.address());
    EXPECT_FALSE(LinuxNotifier().post("Stagewarden", "nobody listens", "Basso"));
}

TEST(LinuxNotifier, NoSessionBusGivesFalse) {
    TempDir dir;
    ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "missing").string());
    EXPECT_FALSE(LinuxNotifier().post("Stagewarden", "nobody listens", "Basso"));
}

TEST(LinuxNotifier, SessionBusThatNeverAnswersGivesFalse) {
    TempDir dir;
    // A socket that takes the connection and never says a word.
    std::string path = (dir / "silent").string();
    int silent = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un name{};
    name.sun_family = AF_UNIX;
    std::snprintf(name.sun_path, sizeof name.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&name), sizeof name), 0);
    ASSERT_EQ(::listen(silent, 4), 0);
    ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + path);
    EXPECT_FALSE(LinuxNotifier().post("Stagewarden", "nobody listens", "Basso"));
    ::close(silent);
}
