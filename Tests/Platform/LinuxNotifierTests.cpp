#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QXmlStreamReader>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "Platform/linux/live/LinuxNotifier.hpp"
#include "Support/ChildProcess.hpp"
#include "Support/RunProcess.hpp"
#include "Support/TestEnv.hpp"
#include "Support/Wait.hpp"
#include "UniqueFd.hpp"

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
        // This server announces no "body-markup": the text goes as it is.
        EXPECT_TRUE(notifier.post("Stagewarden", "<b>Gear</b> & Co", ""));
        EXPECT_EQ(server.fake.readLine(5s), "NOTIFY\tStagewarden\tStagewarden\t<b>Gear</b> & Co\t");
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
    const UniqueFd silent(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un name{};
    name.sun_family = AF_UNIX;
    std::snprintf(name.sun_path, sizeof name.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(silent.get(), reinterpret_cast<sockaddr*>(&name), sizeof name), 0);
    ASSERT_EQ(::listen(silent.get(), 4), 0);
    ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + path);
    EXPECT_FALSE(LinuxNotifier().post("Stagewarden", "nobody listens", "Basso"));
}

namespace {

// The capabilities the notification server on the session bus announces, once it answers; empty when it
// did not within 10 s.
std::vector<std::string> serverCapabilities(const std::string& address) {
    std::vector<std::string> found;
    roomtrace::test::waitUntil(
        [&] {
            auto bus = sdbus::open(address, sdbus::Which::user, 1'000'000);
            if (!bus) return false;
            sdbus::Message reply;
            int r = sd_bus_call_method(bus.get(), "org.freedesktop.Notifications",
                                       "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                       "GetCapabilities", nullptr, sdbus::Into(reply), "");
            char** list = nullptr;
            if (r < 0 || sd_bus_message_read_strv(reply.get(), &list) < 0) return false;
            for (char** item = list; item && *item; ++item) {
                found.emplace_back(*item);
                std::free(*item);
            }
            std::free(list);
            return true;
        },
        10s, 50ms);
    return found;
}

// The text a piece of Pango markup shows, or absent when it is not plain text in markup (it holds a tag or
// does not parse).
std::optional<std::string> shownText(const std::string& markup) {
    QXmlStreamReader reader(QString::fromStdString("<markup>" + markup + "</markup>"));
    QString text;
    int elements = 0;
    while (!reader.atEnd()) {
        reader.readNext();
        if (reader.isStartElement()) ++elements;
        if (reader.isCharacters()) text += reader.text();
    }
    if (reader.hasError() || elements != 1) return std::nullopt;
    return text.toStdString();
}

}  // namespace

// dunst, a real notification server, reads bodies as markup; what it hands to its text renderer must show
// a device's name as written.
TEST(LinuxNotifier, MarkupServerShowsTheTextAsWritten) {
    for (const char* tool : {"dunst", "Xvfb"})
        if (test::installedProgram(tool).empty())
            GTEST_SKIP() << tool << " is not installed (scripts/install-deps installs it)";
    TempDir dir;
    PrivateBus bus(dir / "bus");
    ASSERT_FALSE(bus.address().empty());
    ChildProcess x("Xvfb", {"-displayfd", "1", "-screen", "0", "640x480x24", "-nolisten", "tcp"});
    auto display = x.readLine(10s);
    ASSERT_TRUE(display);
    test::writeFile(dir / "dunstrc", "[global]\nmarkup = full\nformat = \"%b\"\n");
    // "-print" writes each notification it gets, and the markup it renders ("formatted"), to its output.
    ChildProcess dunst("dunst", {"-config", (dir / "dunstrc").string(), "-print"},
                       {{"DISPLAY", ":" + *display},
                        {"DBUS_SESSION_BUS_ADDRESS", bus.address()},
                        {"WAYLAND_DISPLAY", ""},
                        {"XDG_CONFIG_HOME", (dir / "config").string()}});
    auto capabilities = serverCapabilities(bus.address());
    ASSERT_NE(std::find(capabilities.begin(), capabilities.end(), "body-markup"), capabilities.end());

    ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", bus.address());
    LinuxNotifier notifier;
    for (std::string name : {"<b>Gear</b> & Co", "a < b > c &amp; d", "MIDI Thru &lt;1&gt;"}) {
        ASSERT_TRUE(notifier.post("Stagewarden", name, ""));
        std::optional<std::string> formatted;
        while (auto line = dunst.readLine(10s)) {
            const std::string_view field = "\tformatted: '";
            if (line->starts_with(field) && line->ends_with("'")) {
                formatted = line->substr(field.size(), line->size() - field.size() - 1);
                break;
            }
        }
        ASSERT_TRUE(formatted) << name;
        EXPECT_EQ(shownText(*formatted), name) << *formatted;
    }
}
