// The client of sway's IPC socket that tells the panel that sway moved its focus elsewhere: which events
// mean that, and how it reads them from a socket that hands them over in pieces, or goes away.
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>

#include "Support/QtLoop.hpp"
#include "Support/TestEnv.hpp"
#include "Support/Wait.hpp"
#include "SwayFocus.hpp"
#include "UniqueFd.hpp"

namespace roomtrace::test::swayfocus {
namespace {

using namespace std::chrono_literals;

// Checks sway's IPC client at two levels. Static functions are asked directly which messages mean
// a lost focus and which environments name a session to watch. Then a real watch connects to a
// Unix socket served by FakeSway in the same process, and its two callbacks count focus moves and
// the loss of the connection. Each round needs its order: listen, connect, accept the
// subscription, then send.
constexpr std::uint32_t windowType = 0x80000003u, workspaceType = 0x80000000u;

// Builds a 14-byte header, made of the 6-byte magic, the payload's length without the header and
// the type, both as 4 bytes in the machine's own byte order, and puts the payload after it.
std::string ipcMessage(std::uint32_t type, const std::string& payload) {
    std::string out = "i3-ipc";
    const auto length = std::uint32_t(payload.size());
    out.append(reinterpret_cast<const char*>(&length), 4);
    out.append(reinterpret_cast<const char*>(&type), 4);
    return out + payload;
}

// A window event counts when its change is "focus" and its pid is not ours: 777 gives true, 4242
// false, and a container without a pid counts as someone else's. Workspace events carry no pid
// here and count for "focus" and "init". Broken JSON or an array gives false.
TEST(SwayFocus, TellsWhichEventsMoveTheFocusAwayFromThisProcess) {
    const pid_t own = 4242;
    const struct {
        std::uint32_t type;
        const char* payload;
        bool away;
    } cases[] = {
        {windowType, R"({"change":"focus","container":{"id":5,"pid":777,"window":null}})", true},
        {windowType, R"({"change":"focus","container":{"id":6,"pid":4242,"window":6291494}})", false},
        {windowType, R"({"change":"focus","container":{"id":7}})", true},
        {windowType, R"({"change":"title","container":{"id":5,"pid":777}})", false},
        {windowType, R"({"change":"new","container":{"id":5,"pid":777}})", false},
        {workspaceType, R"({"change":"focus","current":{"num":2},"old":{"num":1}})", true},
        {workspaceType, R"({"change":"init","current":{"num":3}})", true},
        {workspaceType, R"({"change":"empty","current":{"num":3}})", false},
        // The reply to the subscription, and what is not an event of these kinds or not JSON.
        {2, R"({"success":true})", false},
        {0x80000004u, R"({"change":"focus"})", false},
        {windowType, R"({"change":"focus",)", false},
        {windowType, R"(["focus"])", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SwayFocusWatch::movesFocusAway(c.type, c.payload, own), c.away) << c.payload;
}

// The desktop variable may be unset; when set, one entry of its colon-separated list must be
// "sway" in any case, so "X:Sway" passes and "swayfx2" does not.
TEST(SwayFocus, WatchesOnlyASwaySession) {
    const struct {
        const char* socket;
        const char* desktop;
        bool watched;
    } cases[] = {
        {"/run/user/1/sway-ipc.sock", nullptr, true},
        {"/run/user/1/sway-ipc.sock", "sway", true},
        {"/run/user/1/sway-ipc.sock", "X:Sway", true},
        {"/run/user/1/sway-ipc.sock", "GNOME", false},
        {"/run/user/1/sway-ipc.sock", "swayfx2", false},
        {"", "sway", false},
        {nullptr, "sway", false},
    };
    for (const auto& c : cases) {
        ScopedEnv socket("SWAYSOCK", c.socket ? c.socket : "");
        ScopedEnv desktop("XDG_CURRENT_DESKTOP", c.desktop ? c.desktop : "");
        // Unset is a different case from empty, so the variable set to "" above is removed again
        // for the null rows.
        if (!c.socket) ::unsetenv("SWAYSOCK");
        if (!c.desktop) ::unsetenv("XDG_CURRENT_DESKTOP");
        const auto found = SwayFocusWatch::sessionSocket();
        EXPECT_EQ(found.has_value(), c.watched)
            << (c.socket ? c.socket : "-") << " " << (c.desktop ? c.desktop : "-");
        // A wrong answer is already reported above; this guard keeps the comparison from reading
        // an empty optional or a null socket.
        if (found && c.watched) {
            EXPECT_EQ(*found, c.socket);
        }
    }
}

// A socket in sway's place: it takes one client and hands back what that client wrote.
class FakeSway {
  public:
    explicit FakeSway(const std::string& path) : path_(path) {
        listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Copying one byte less than the array holds leaves the zero from the initialisation as
        // the terminator.
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        listening_ =
            ::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
            ::listen(listener_.get(), 4) == 0;
    }

    bool listening() const { return listening_; }

    // The client's first message, once it has connected and written it.
    std::string accept() {
        // The client's connect succeeds as soon as it is in the listen queue, so a connection made
        // before this call is picked up here.
        client_.reset(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        std::string got;
        char buffer[256];
        waitUntil(
            [&] {
                const ssize_t n = ::recv(client_.get(), buffer, sizeof buffer, MSG_DONTWAIT);
                if (n > 0) got.append(buffer, std::size_t(n));
                // The header's 14 bytes and the 22 of ["window","workspace"]; on a timeout the
                // caller gets what came so far and its comparison fails.
                return got.size() >= 14 + 22;
            },
            5s, 10ms);
        return got;
    }

    // MSG_NOSIGNAL turns a write to a client that has gone into an error instead of a SIGPIPE that
    // would end the test program.
    void send(const std::string& bytes) { ::send(client_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    void hangUp() { client_.reset(); }
    // Whether the client has read all that was sent to it.
    bool drained() const {
        int unread = 0;
        // For a Unix socket this tells how much buffer memory unread data still holds, not a count
        // of bytes, so only zero has a use here.
        return ::ioctl(client_.get(), SIOCOUTQ, &unread) == 0 && unread == 0;
    }

  private:
    std::string path_;
    UniqueFd listener_, client_;
    bool listening_ = false;
};

TEST(SwayFocus, ReadsEventsHandedOverInPiecesAndHearsTheSocketGo) {
    TempDir dir;
    const struct {
        const char* what;
        std::string tail;  // what the fake sends after the events, before it hangs up or not
        // When false the socket stays open, so the loss can only come from the client refusing the
        // bytes in the tail.
        bool hangUp;
    } ends[] = {
        {"sway closes the socket", "", true},
        {"what comes is not sway's protocol", "HTTP/1.1 400 Bad Request\r\n\r\n", false},
        {"a length no message of sway's has", std::string("i3-ipc\xff\xff\xff\x7f\0\0\0\x80", 14), false},
    };
    int n = 0;
    for (const auto& end : ends) {
        // A new name each round, because the socket file of the round before stays in the folder
        // and bind fails on an existing path.
        const std::string path = (dir / ("sway-" + std::to_string(n++) + ".sock")).string();
        FakeSway sway(path);
        ASSERT_TRUE(sway.listening());
        // Declared before the watch, whose callbacks hold references to them, so that they outlive
        // it.
        int away = 0, lost = 0;
        auto watch = SwayFocusWatch::connect(
            qtLoop, path, [&] { ++away; }, [&] { ++lost; });
        ASSERT_TRUE(watch);
        EXPECT_EQ(sway.accept(), ipcMessage(2, R"(["window","workspace"])"));

        // The reply, then a focus move split inside its header and inside its payload.
        const std::string moved =
            ipcMessage(windowType, R"({"change":"focus","container":{"id":5,"pid":1}})");
        // The first 9 bytes end inside the length field; the next 20 finish the header and bring
        // 15 bytes of payload; the rest starts at 29.
        sway.send(ipcMessage(2, R"({"success":true})") + moved.substr(0, 9));
        // Without waiting for the client to read each piece, the kernel could hand it several at
        // once and the split would go untested.
        ASSERT_TRUE(waitWithEvents([&] { return sway.drained(); }, 5s));
        sway.send(moved.substr(9, 20));
        ASSERT_TRUE(waitWithEvents([&] { return sway.drained(); }, 5s));
        EXPECT_EQ(away, 0) << end.what;
        sway.send(moved.substr(29));
        EXPECT_TRUE(waitWithEvents([&] { return away == 1; }, 5s)) << end.what;

        // Focus on a window of this process's own moves nothing.
        sway.send(ipcMessage(windowType, R"({"change":"focus","container":{"id":6,"pid":)" +
                                             std::to_string(::getpid()) + "}}") +
                  ipcMessage(workspaceType, R"({"change":"focus"})"));
        // The workspace event follows the own-window event in the stream, so its arrival shows
        // that the other was handled already.
        EXPECT_TRUE(waitWithEvents([&] { return away == 2; }, 5s)) << end.what;

        sway.send(end.tail);
        if (end.hangUp) sway.hangUp();
        EXPECT_TRUE(waitWithEvents([&] { return lost == 1; }, 5s)) << end.what;
        // Also catches an own-window event counted late, which would make this 3.
        EXPECT_EQ(away, 2) << end.what;
    }
}

TEST(SwayFocus, ASocketNobodyListensOnGivesNoWatch) {
    TempDir dir;
    EXPECT_FALSE(SwayFocusWatch::connect(
        qtLoop, (dir / "none.sock").string(), [] {}, [] {}));
    EXPECT_FALSE(SwayFocusWatch::connect(
        qtLoop, "", [] {}, [] {}));
}

}  // namespace
}  // namespace roomtrace::test::swayfocus
