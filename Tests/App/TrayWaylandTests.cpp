// The tray application in a Wayland session as wlroots desktops run one: sway on its headless backend
// with Xwayland, waybar's tray along the top, a session bus of its own, and the application started by
// the compositor as a session starts it, all as an unprivileged user when the tests run as root (sway
// refuses root). Clicks go through the compositor's own pointer, so waybar hands them on as it does a
// user's; the panel is found among Xwayland's windows.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QImage>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>

#include "AppSupport.hpp"
#include "Support/ChildProcess.hpp"
#include "Support/RunProcess.hpp"
#include "Support/TestEnv.hpp"
#include "Support/Wait.hpp"
#include "TraySupport.hpp"

namespace roomtrace::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int screenWidth = 1280, screenHeight = 720, barHeight = 30;
const QColor barColour(43, 48, 59);
const fs::path buildFolder = fs::path(ROOMTRACE_BUNDLE_BIN).parent_path().parent_path().parent_path();
const std::string studio = std::string(ROOMTRACE_FIXTURES) + "/../../Docs/examples/studio.json";

double wallNow() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Hands a folder tree to another user.
void giveTo(const fs::path& root, uid_t uid, gid_t gid) {
    ::chown(root.c_str(), uid, gid);
    for (const auto& entry : fs::recursive_directory_iterator(root)) ::chown(entry.path().c_str(), uid, gid);
}

class SwaySession {
  public:
    SwaySession() {
        for (const char* tool :
             {"sway", "swaymsg", "waybar", "grim", "wtype", "Xwayland", "xdotool", "dbus-daemon"})
            if (onPath(tool).empty()) missing = tool;
        const bool root = ::getuid() == 0;
        if (root && onPath("runuser").empty()) missing = "runuser";
        if (!missing.empty()) return;
        // sway will not run as root: the session belongs to an account that owns nothing.
        if (root) {
            const passwd* nobody = ::getpwnam("nobody");
            if (!nobody) {
                missing = "the account nobody";
                return;
            }
            asUser = {"runuser", "-u", "nobody", "--"};
            uid_ = nobody->pw_uid;
            gid_ = nobody->pw_gid;
        }
        prepare();
        if (root) giveTo(dir.path(), uid_, gid_);
        ::chmod(dir.path().c_str(), 0755);
        ::chmod((dir / "run").c_str(), 0700);

        bus.emplace(dir / "bus",
                    PrivateBus::Options{.systemServices = false, .runThrough = asUser, .env = {}});
        if (bus->address().empty()) return;
        std::vector<std::string> command = asUser;
        command.insert(command.end(), {"env", "-i"});
        for (const auto& [name, value] : sessionStart()) command.push_back(name + "=" + value);
        command.insert(command.end(), {"sway", "-c", (dir / "sway.conf").string()});
        sway.emplace(command.front(), std::vector<std::string>(command.begin() + 1, command.end()),
                     std::map<std::string, std::string>{});
        // The compositor's first command writes the environment its programs get.
        waitUntil([&] { return fs::exists(dir / "session.env"); }, 30s, 100ms);
        std::ifstream in(dir / "session.env");
        for (std::string line; std::getline(in, line);)
            if (auto eq = line.find('='); eq != std::string::npos)
                env[line.substr(0, eq)] = line.substr(eq + 1);
        if (!started()) return;
        // The headless compositor has no input devices: the seat's pointer is a program of the session.
        command = asUser;
        command.insert(command.end(), {"env", "-i"});
        for (const auto& [name, value] : env) command.push_back(name + "=" + value);
        command.push_back((dir / "wayland-pointer").string());
        pointer.emplace(command.front(), std::vector<std::string>(command.begin() + 1, command.end()),
                        std::map<std::string, std::string>{});
        pointerReady = pointer->readLine(10s) == std::optional<std::string>("ready");
        // Nor a keyboard: a user's stays while windows come and go. A program that makes one for each key
        // (wtype) would give Xwayland the keyboard only just as the key comes, and the key can be lost.
        keyboard = startInSession("wtype", {"-s", "86400000"});
        keyboardReady = waitUntil(
            [&] {
                return inSession("swaymsg", {"-t", "get_seats"}).out.find("\"type\": \"keyboard\"") !=
                       std::string::npos;
            },
            10s, 100ms);
    }

    ~SwaySession() {
        keyboard.reset();
        pointer.reset();
        if (auto pid = appPid()) ::kill(*pid, SIGTERM);
        sway.reset();
        bus.reset();
    }

    bool started() const {
        return env.count("DISPLAY") && env.count("SWAYSOCK") && env.count("WAYLAND_DISPLAY");
    }
    // What the application wrote to its error output, and whether it still runs.
    std::string log() const {
        const auto pid = appPid();
        return "\napplication " +
               (pid ? "pid " + std::to_string(*pid) + (::kill(*pid, 0) == 0 ? " running" : " ended")
                    : std::string("not started")) +
               ": " + readFile(dir / "app.err");
    }

    std::optional<pid_t> appPid() const {
        const std::string text = readFile(dir / "app.pid");
        if (text.empty()) return std::nullopt;
        return pid_t(std::stol(text));
    }

    // A program run inside the session, as its user, with the environment the compositor gives.
    ProcessResult inSession(const std::string& program, const std::vector<std::string>& args) const {
        std::vector<std::string> command = asUser;
        command.insert(command.end(), {"env", "-i"});
        for (const auto& [name, value] : env) command.push_back(name + "=" + value);
        command.push_back(program);
        command.insert(command.end(), args.begin(), args.end());
        return runProcess(onPath(command.front()),
                          std::vector<std::string>(command.begin() + 1, command.end()));
    }

    // A program started inside the session, as its user, for as long as the object lives.
    std::unique_ptr<ChildProcess> startInSession(const std::string& program,
                                                 const std::vector<std::string>& args) const {
        std::vector<std::string> command = asUser;
        command.insert(command.end(), {"env", "-i"});
        for (const auto& [name, value] : env) command.push_back(name + "=" + value);
        command.push_back(program);
        command.insert(command.end(), args.begin(), args.end());
        return std::make_unique<ChildProcess>(onPath(command.front()),
                                              std::vector<std::string>(command.begin() + 1, command.end()),
                                              std::map<std::string, std::string>{});
    }

    // Where the icon is once waybar's tray shows it, at the right end of the bar.
    std::optional<QRect> iconOnBar() const {
        QRect found;
        if (!waitUntil(
                [&] {
                    found = icon();
                    return found.isValid() && found.width() <= 24 && found.x() > screenWidth / 2;
                },
                30s, 200ms))
            return std::nullopt;
        return found;
    }

    // Opens the panel with a click on the icon (a click may come before the bar takes it: tried again).
    std::optional<QRect> openPanel(QPoint icon) {
        std::optional<QRect> panel;
        for (int attempt = 0; attempt < 3 && !panel; ++attempt) {
            click(icon, 272);
            waitUntil([&] { return (panel = this->panel()).has_value(); }, 10s, 200ms);
        }
        return panel;
    }

    // The name of the X window that holds the X keyboard focus.
    std::string xFocus() const {
        const auto focus = inSession("xdotool", {"getwindowfocus", "getwindowname"});
        const auto active = inSession("xprop", {"-root", "_NET_ACTIVE_WINDOW"});
        return focus.out + focus.err + " " + active.out;
    }

    QImage screenshot(const std::string& name, const std::string& region = "") const {
        const fs::path file = dir / name;
        std::vector<std::string> args;
        if (!region.empty()) args = {"-g", region};
        args.push_back(file.string());
        inSession("grim", args);
        return QImage(QString::fromStdString(file.string()));
    }

    // Where the icon is on the bar, once the bar shows it.
    QRect icon() const {
        return standingOut(screenshot("bar.png"), QRect(0, 0, screenWidth, barHeight), barColour);
    }

    // A click through the compositor's pointer: 272 is the left button, 273 the right one.
    void click(QPoint at, int button) {
        for (const std::string& command :
             {"move " + std::to_string(at.x()) + " " + std::to_string(at.y()) + " " +
                  std::to_string(screenWidth) + " " + std::to_string(screenHeight),
              "press " + std::to_string(button), "release " + std::to_string(button)}) {
            pointer->writeLine(command);
            pointer->readLine(10s);
        }
    }

    // The panel's window on Xwayland's screen, while it is shown.
    std::optional<QRect> panel() const {
        return shellGeometry(inSession("xdotool", {"search", "--onlyvisible", "--name", "^Stagewarden$",
                                                   "getwindowgeometry", "--shell"}));
    }

    // The items waybar's watcher holds.
    std::string registeredItems() const {
        auto found =
            runProcess(onPath("dbus-send"),
                       {"--bus=" + bus->address(), "--print-reply", "--dest=org.kde.StatusNotifierWatcher",
                        "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties.Get",
                        "string:org.kde.StatusNotifierWatcher", "string:RegisteredStatusNotifierItems"});
        return found.out + found.err;
    }

    TempDir dir;
    std::string missing;
    std::vector<std::string> asUser;
    std::optional<PrivateBus> bus;
    std::optional<ChildProcess> sway;
    std::map<std::string, std::string> env;
    std::optional<ChildProcess> pointer;
    bool pointerReady = false;
    std::unique_ptr<ChildProcess> keyboard;
    bool keyboardReady = false;

  private:
    // The session's files: the user's home with the application's settings and log, waybar's
    // configuration with only the tray, the compositor's configuration that starts waybar and the
    // application, and the runtime folder.
    void prepare() {
        fs::create_directories(dir / "run");
        fs::create_directories(dir / "bus");
        // The session's account may not reach the build tree (a checkout in root's home or in a private
        // temporary folder): the programs it runs and the studio they read are copied into its folder.
        const fs::path bundle =
            fs::path(bundleProgram("Stagewarden")).parent_path().parent_path().parent_path();
        fs::copy(bundle, dir / "Stagewarden.app", fs::copy_options::recursive);
        fs::copy_file(supportProgram("wayland-pointer"), dir / "wayland-pointer");
        fs::copy_file(studio, dir / "studio.json");
        const fs::path home = dir / "home";
        writeFile(home / ".config/Fernwick/Stagewarden.conf", "[General]\nsetupDone=true\n");
        writeFile(home / "Library/Logs/Stagewarden/hubtrail.log",
                  agentLine(wallNow() - 60, "START", {"pid 77", "power-events on", "midi on, 0 objects"}));
        writeFile(dir / "waybar.json",
                  R"({"layer": "top", "position": "top", "height": )" + std::to_string(barHeight) +
                      R"(, "modules-left": [], "modules-center": [], "modules-right": ["tray"],
 "tray": {"icon-size": 18, "spacing": 6}})");
        writeFile(dir / "waybar.css",
                  "* { border: none; border-radius: 0; margin: 0; padding: 0; }\n"
                  "window#waybar { background: #2b303b; }\n");
        writeFile(dir / "start-app", "#!/bin/sh\necho $$ > \"" + (dir / "app.pid").string() + "\"\nexec \"" +
                                         (dir / "Stagewarden.app/Contents/MacOS/Stagewarden").string() +
                                         "\" 2> \"" + (dir / "app.err").string() + "\"\n");
        ::chmod((dir / "start-app").c_str(), 0755);
        const std::string d = dir.path().string();
        writeFile(dir / "sway.conf", "output HEADLESS-1 mode " + std::to_string(screenWidth) + "x" +
                                         std::to_string(screenHeight) + " position 0 0\n" +
                                         "xwayland enable\n"
                                         "for_window [class=\"Xmessage\"] floating enable\n"
                                         "exec env > " +
                                         d + "/session.part && mv " + d + "/session.part " + d +
                                         "/session.env\n"
                                         "exec waybar -c " +
                                         d + "/waybar.json -s " + d +
                                         "/waybar.css\n"
                                         "exec " +
                                         d + "/start-app\n");
    }

    // The environment the compositor starts with, as a display manager would give it.
    std::map<std::string, std::string> sessionStart() const {
        const fs::path home = dir / "home";
        return {{"HOME", home.string()},
                {"XDG_RUNTIME_DIR", (dir / "run").string()},
                {"XDG_CONFIG_HOME", (home / ".config").string()},
                {"XDG_SESSION_TYPE", "wayland"},
                {"PATH", "/usr/local/bin:/usr/bin:/bin"},
                {"DBUS_SESSION_BUS_ADDRESS", bus->address()},
                {"WLR_BACKENDS", "headless"},
                {"WLR_LIBINPUT_NO_DEVICES", "1"},
                {"WLR_RENDERER", "pixman"},
                {"TZ", "Europe/Berlin"},
                {"ROOMTRACE_SIM", (dir / "studio.json").string()}};
    }

    uid_t uid_ = 0;
    gid_t gid_ = 0;
};

TEST(WaylandTray, WaybarsTrayOpensThePanelAtTheIconFromAClickAndFromTheMenu) {
    SwaySession sway;
    if (!sway.missing.empty())
        GTEST_SKIP() << sway.missing << " is not installed (scripts/install-deps installs it)";
    ASSERT_TRUE(sway.started()) << sway.log();
    ASSERT_TRUE(sway.pointerReady) << "the compositor took no pointer device";
    const QRect screen(0, 0, screenWidth, screenHeight);

    // The icon is in waybar's tray, at the right end of the bar.
    const auto onBar = sway.iconOnBar();
    ASSERT_TRUE(onBar) << "no icon on the bar (a screenshot of " << sway.screenshot("bar.png").width()
                       << " px); the watcher holds " << sway.registeredItems() << sway.log();
    const QRect icon = *onBar;
    EXPECT_NE(sway.registeredItems().find("org.kde.StatusNotifierItem-"), std::string::npos);

    // A click on it: waybar tells only where inside the icon it was, and the panel opens below the bar at
    // the icon. It is an X window: with Xwayland there the application chose the X platform.
    std::optional<QRect> panel = sway.openPanel(icon.center());
    ASSERT_TRUE(panel) << "no panel after a click on the icon" << sway.log();
    EXPECT_TRUE(hangsFromTheIcon(*panel, icon, screen, barHeight - 1));
    // Kept in the build folder for people to look at, the bar with it.
    const int left = std::max(0, panel->x() - 40);
    const std::string region = std::to_string(left) + ",0 " + std::to_string(screenWidth - left) + "x" +
                               std::to_string(panel->bottom() + 1);
    QImage shot;
    // Once the panel has drawn its cards, it shows dark text on its light ground.
    waitUntil(
        [&] {
            shot = sway.screenshot("panel.png", region);
            int dark = 0;
            for (int y = barHeight + 20; y < shot.height(); ++y)
                for (int x = panel->x() - left; x < shot.width(); ++x) dark += qGray(shot.pixel(x, y)) < 80;
            return dark > 500;
        },
        10s, 200ms);
    shot.save(QString::fromStdString((buildFolder / "tray-sway.png").string()));

    // A second click closes it.
    sway.click(icon.center(), 272);
    ASSERT_TRUE(waitUntil([&] { return !sway.panel(); }, 10s, 200ms)) << "the panel stayed open";

    // The right button opens waybar's menu, which is the item's exported one; its first entry, Open
    // Stagewarden, opens the panel at the icon too.
    // The menu is light on the dark bar and desktop; its first entry is at its top.
    const int column = icon.center().x() - 40;
    std::optional<int> menuTop;
    auto findMenu = [&] { return (menuTop = lightFrom(sway.screenshot("menu.png"), column)).has_value(); };
    panel.reset();
    for (int attempt = 0; attempt < 3 && !panel; ++attempt) {
        sway.click(icon.center(), 273);
        if (!waitUntil(findMenu, 10s, 200ms)) continue;
        sway.click(QPoint(column, *menuTop + 9), 272);
        waitUntil([&] { return (panel = sway.panel()).has_value(); }, 10s, 200ms);
    }
    ASSERT_TRUE(panel) << "the menu's Open Stagewarden showed no panel" << (menuTop ? "" : " (no menu came)")
                       << sway.log();
    EXPECT_TRUE(hangsFromTheIcon(*panel, icon, screen, barHeight - 1));
    sway.click(icon.center(), 272);
    ASSERT_TRUE(waitUntil([&] { return !sway.panel(); }, 10s, 200ms)) << "the panel stayed open";

    // Escape closes the panel opened from the icon, which takes the keys the compositor hands Xwayland.
    ASSERT_TRUE(sway.keyboardReady) << "the compositor took no keyboard device";
    panel = sway.openPanel(icon.center());
    ASSERT_TRUE(panel) << "no panel after a click on the icon" << sway.log();
    sway.inSession("wtype", {"-k", "Escape"});
    waitUntil([&] { return !sway.panel(); }, 10s, 200ms);
    EXPECT_FALSE(sway.panel()) << "Escape left the panel open; X keyboard focus: " << sway.xFocus()
                               << sway.log();
}

// sway moves its focus without telling Xwayland's popup; the application hears it from sway itself.
TEST(WaylandTray, AClickOnAnotherWindowOrAnotherWorkspaceClosesThePanel) {
    SwaySession sway;
    if (!sway.missing.empty())
        GTEST_SKIP() << sway.missing << " is not installed (scripts/install-deps installs it)";
    if (onPath("xmessage").empty()) GTEST_SKIP() << "xmessage is not installed";
    ASSERT_TRUE(sway.started()) << sway.log();
    ASSERT_TRUE(sway.pointerReady) << "the compositor took no pointer device";
    const auto onBar = sway.iconOnBar();
    ASSERT_TRUE(onBar) << "no icon on the bar" << sway.log();
    const QRect icon = *onBar;

    // Another program's X window, floating in the middle of the screen, the desktop around it empty; it
    // ends by itself should the test not end it.
    auto other = sway.startInSession("xmessage", {"-center", "-timeout", "300", "another window"});
    std::optional<QRect> window;
    ASSERT_TRUE(waitUntil(
        [&] {
            return (window = shellGeometry(
                        sway.inSession("xdotool", {"search", "--onlyvisible", "--class", "^Xmessage$",
                                                   "getwindowgeometry", "--shell"})))
                .has_value();
        },
        20s, 200ms))
        << "xmessage showed no window";

    // What moves sway's focus elsewhere while the panel is open, and what puts it back afterwards. The
    // click on the empty desktop before the panel opens takes sway's focus off the other window (a click
    // on the window that already has sway's focus moves nothing, and sway tells nobody of it).
    const auto swaymsg = [&](const std::string& command) { sway.inSession("swaymsg", {command}); };
    const QPoint desktop(40, screenHeight - 40);
    const struct {
        const char* what;
        std::function<void()> before, turn, after;
    } turns[] = {
        {"a click on another window", [&] { sway.click(desktop, 272); },
         [&] { sway.click(window->center(), 272); }, [] {}},
        {"a switch to another workspace", [] {}, [&] { swaymsg("workspace 2"); },
         [&] { swaymsg("workspace 1"); }},
    };
    for (const auto& t : turns) {
        t.before();
        const auto panel = sway.openPanel(icon.center());
        ASSERT_TRUE(panel) << "no panel after a click on the icon" << sway.log();
        ASSERT_FALSE(panel->contains(window->center()));
        t.turn();
        EXPECT_TRUE(waitUntil([&] { return !sway.panel(); }, 10s, 200ms))
            << t.what << " left the panel open" << sway.log();
        t.after();
        if (sway.panel()) sway.click(icon.center(), 272);
        ASSERT_TRUE(waitUntil([&] { return !sway.panel(); }, 10s, 200ms));
    }
}

}  // namespace
}  // namespace roomtrace::test
