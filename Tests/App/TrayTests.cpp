// The running tray application on a private X server with a tray host: the icon appears and follows the
// worst card level as the simulated studio's script changes it, the panel opens on a click, its actions
// reach the model, the USB map window opens, and Quit ends the program.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QColor>
#include <QImage>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "AppSupport.hpp"
#include "Support/ChildProcess.hpp"
#include "Support/RunProcess.hpp"
#include "Support/TestEnv.hpp"

namespace roomtrace::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string examples = std::string(ROOMTRACE_FIXTURES) + "/../../Docs/examples";
// The build folder, where the screenshots are kept for people to look at.
const fs::path buildFolder = fs::path(ROOMTRACE_BUNDLE_BIN).parent_path().parent_path().parent_path();

// The program's full path, or empty when it is not installed.
std::string onPath(const std::string& program) {
    static std::map<std::string, std::string> known;
    if (auto hit = known.find(program); hit != known.end()) return hit->second;
    auto found = runProcess("/bin/sh", {"-c", "command -v " + program});
    std::string path = found.out.substr(0, found.out.find('\n'));
    return known[program] = found.status == 0 ? path : std::string();
}

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return done();
}

// A private X server, with a tray host when asked for.
struct XSession {
    std::optional<ChildProcess> server, tray;
    std::string display;

    explicit XSession(bool withTray) {
        server.emplace("Xvfb", std::vector<std::string>{"-displayfd", "1", "-screen", "0", "1280x800x24",
                                                        "-nolisten", "tcp"});
        if (auto number = server->readLine(10s)) display = ":" + *number;
        if (display.empty() || !withTray) return;
        tray.emplace("trayer",
                     std::vector<std::string>{"--edge", "top", "--align", "right", "--widthtype", "pixel",
                                              "--width", "120", "--height", "32", "--transparent", "false"},
                     std::map<std::string, std::string>{{"DISPLAY", display}});
        waitFor([&] { return !xdotool({"search", "--classname", "trayer"}).empty(); }, 10s);
    }

    std::string xdotool(const std::vector<std::string>& args) const {
        return runProcess(onPath("xdotool"), args, {{"DISPLAY", display}}).out;
    }
    // The visible windows of the application, as "id x y width height".
    struct Window {
        std::string id;
        int x = 0, y = 0, width = 0, height = 0;
    };
    std::vector<Window> windows() const {
        std::vector<Window> out;
        std::istringstream ids(xdotool({"search", "--onlyvisible", "--classname", "stagewarden"}));
        for (std::string id; ids >> id;) {
            auto shell =
                runProcess(onPath("xdotool"), {"getwindowgeometry", "--shell", id}, {{"DISPLAY", display}})
                    .out;
            Window w{id};
            std::istringstream lines(shell);
            for (std::string line; std::getline(lines, line);) {
                auto eq = line.find('=');
                if (eq == std::string::npos) continue;
                auto key = line.substr(0, eq);
                int value = std::atoi(line.c_str() + eq + 1);
                if (key == "X") w.x = value;
                if (key == "Y") w.y = value;
                if (key == "WIDTH") w.width = value;
                if (key == "HEIGHT") w.height = value;
            }
            if (w.width > 1) out.push_back(w);
        }
        return out;
    }
    std::optional<Window> windowOfWidth(int width) const {
        for (const auto& w : windows())
            if (w.width == width) return w;
        return std::nullopt;
    }
    QImage grab(const std::string& window, const fs::path& png) const {
        runProcess(supportProgram("x-grab"), {png.string(), window}, {{"DISPLAY", display}});
        return QImage(QString::fromStdString(png.string()));
    }
    void click(int x, int y) const {
        xdotool({"mousemove", std::to_string(x), std::to_string(y)});
        std::this_thread::sleep_for(150ms);
        xdotool({"click", "1"});
    }
};

// The height of the panel's action row: the middle of the "Quit" button, the lowest light box in the
// column through it (the message and "Start Watching" below it leave that column alone).
int actionRow(const QImage& panel) {
    const int x = 351;
    int bottom = -1;
    for (int y = panel.height() - 1; y >= 0; --y) {
        QColor c = panel.pixelColor(x, y);
        bool light = c.red() >= 246 && c.green() >= 246 && c.blue() >= 246;
        if (light && bottom < 0) bottom = y;
        if (!light && bottom >= 0) return (y + bottom) / 2;
    }
    return panel.height() - 60;
}

int darkPixels(const QImage& image) {
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            QColor c = image.pixelColor(x, y);
            count += c.red() < 80 && c.green() < 80 && c.blue() < 80;
        }
    return count;
}

// A home where the agent has just logged and runs (in the studio), until the script ends it after
// `recorderEnds` seconds: the Recorder card goes from good to bad.
struct TrayHome {
    TempDir dir;
    std::map<std::string, std::string> env;

    explicit TrayHome(const std::string& display, double recorderEnds = 6) {
        fs::path home = dir / "home";
        fs::create_directories(home / "Library/Logs/Stagewarden");
        fs::create_directories(dir / "runtime");
        fs::create_directories(dir / "bin");
        ::chmod((dir / "runtime").c_str(), 0700);
        // The welcome window has been seen through once.
        writeFile(home / ".config/Fernwick/Stagewarden.conf", "[General]\nsetupDone=true\n");
        // Saved incidents are shown in a file viewer; here nothing is opened.
        writeFile(dir / "bin/xdg-open", "#!/bin/sh\nexit 0\n");
        ::chmod((dir / "bin/xdg-open").c_str(), 0755);

        const double now =
            std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        writeFile(home / "Library/Logs/Stagewarden/hubtrail.log",
                  agentLine(now - 30, "START", {"pid 77", "power-events on", "midi on, 0 objects"}) +
                      agentLine(now - 2, "LOAD", {"1.0", "10", "50"}));
        const std::string agent = std::string(ROOMTRACE_BUNDLE_BIN) + "/stagewarden-recorder";
        nlohmann::json studio;
        std::ifstream(examples + "/studio.json") >> studio;
        studio["processes"] = {{{"pid", 77},
                                {"ppid", 1},
                                {"started", now - 30},
                                {"name", "stagewarden-recorder"},
                                {"path", agent},
                                {"arguments", {agent}}}};
        studio["script"] = {{{"at", recorderEnds}, {"do", "processEnd"}, {"pid", 77}}};
        writeFile(dir / "studio.json", studio.dump());
        env = {{"HOME", home.string()},
               {"TZ", "Europe/Berlin"},
               {"XDG_CONFIG_HOME", (home / ".config").string()},
               {"XDG_RUNTIME_DIR", (dir / "runtime").string()},
               {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string()},
               {"PATH", (dir / "bin").string() + ":" + std::getenv("PATH")},
               {"DISPLAY", display},
               {"QT_QPA_PLATFORM", ""},
               {"ROOMTRACE_SIM", (dir / "studio.json").string()}};
    }
};

class Tray : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* tool : {"Xvfb", "trayer", "xdotool"})
            if (onPath(tool).empty())
                GTEST_SKIP() << tool << " is not installed (scripts/install-deps installs it)";
    }
};

TEST_F(Tray, IconFollowsTheWorstLevelPanelActionsReachTheModelAndQuitQuits) {
    XSession x(true);
    ASSERT_FALSE(x.display.empty());
    TrayHome home(x.display);
    ChildProcess app(bundleProgram("Stagewarden"), {}, home.env);

    // The icon: the application's only small window, docked in the tray host.
    std::optional<XSession::Window> icon;
    ASSERT_TRUE(waitFor(
        [&] {
            for (const auto& w : x.windows())
                if (w.width < 64 && w.height < 64) icon = w;
            return icon.has_value();
        },
        15s))
        << "no icon on display " << x.display;
    // All well at first (a ring), then the agent ends and the Recorder card goes bad (a solid disc).
    int ring = 0;
    ASSERT_TRUE(
        waitFor([&] { return (ring = darkPixels(x.grab(icon->id, home.dir / "icon-ok.png"))) > 20; }, 5s));
    int disc = 0;
    EXPECT_TRUE(waitFor(
        [&] { return (disc = darkPixels(x.grab(icon->id, home.dir / "icon-bad.png"))) > ring * 6 / 5; }, 20s))
        << ring << " dark pixels at first, " << disc << " later";

    // A click opens the panel under the icon. On a busy machine the tray host may not have passed the
    // first click on yet, so the click is repeated now and then until the panel shows.
    std::optional<XSession::Window> panel;
    for (int attempt = 0; attempt < 4 && !panel; ++attempt) {
        x.click(icon->x + icon->width / 2, icon->y + icon->height / 2);
        waitFor([&] { return (panel = x.windowOfWidth(400)).has_value(); }, 8s);
    }
    ASSERT_TRUE(panel.has_value()) << "no panel after clicking the icon";
    std::this_thread::sleep_for(500ms);
    x.grab(panel->id, buildFolder / "tray-panel.png");
    auto rowOf = [&](const XSession::Window& w) {
        return w.y + actionRow(x.grab(w.id, home.dir / "panel.png"));
    };

    // "It Broke", first kind: the model saves an incident report. The action row sits above the "Start
    // Watching" button that a stopped agent brings.
    // On a busy machine the menu may not be up when the keys come, so the choice is made again until a
    // report appears.
    const fs::path incidents = home.dir / "home/Library/Logs/Stagewarden/incidents";
    const auto saved = [&] {
        std::error_code ec;
        return fs::exists(incidents, ec) && !fs::is_empty(incidents, ec);
    };
    for (int attempt = 0; attempt < 3 && !saved(); ++attempt) {
        if (!x.windowOfWidth(400)) x.click(icon->x + icon->width / 2, icon->y + icon->height / 2);
        if (waitFor([&] { return (panel = x.windowOfWidth(400)).has_value(); }, 8s)) {
            x.click(panel->x + 30, rowOf(*panel));
            std::this_thread::sleep_for(600ms);
            x.xdotool({"key", "Down", "Return"});
        }
        waitFor(saved, 10s);
    }
    EXPECT_TRUE(saved()) << "no incident report saved";

    // "USB Map" opens the map window.
    for (int attempt = 0; attempt < 4 && !x.windowOfWidth(400); ++attempt) {
        x.click(icon->x + icon->width / 2, icon->y + icon->height / 2);
        waitFor([&] { return (panel = x.windowOfWidth(400)).has_value(); }, 8s);
    }
    ASSERT_TRUE(x.windowOfWidth(400).has_value()) << "the panel did not open again";
    std::this_thread::sleep_for(300ms);
    x.click(panel->x + 119, rowOf(*panel));
    std::optional<XSession::Window> map;
    ASSERT_TRUE(waitFor([&] { return (map = x.windowOfWidth(730)).has_value(); }, 10s));
    std::this_thread::sleep_for(800ms);
    QImage mapShot = x.grab(map->id, buildFolder / "tray-usbmap.png");
    EXPECT_EQ(mapShot.width(), 730);

    // Quit from the panel ends the program.
    x.click(icon->x + icon->width / 2, icon->y + icon->height / 2);
    ASSERT_TRUE(waitFor([&] { return (panel = x.windowOfWidth(400)).has_value(); }, 10s));
    std::this_thread::sleep_for(300ms);
    x.click(panel->x + 351, rowOf(*panel));
    EXPECT_EQ(app.finish(10s), 0);
}

TEST_F(Tray, WithoutATrayHostSaysSoAndKeepsRunning) {
    XSession x(false);
    ASSERT_FALSE(x.display.empty());
    TrayHome home(x.display);
    std::string err = (home.dir / "err").string();
    ChildProcess app("/bin/sh", {"-c", "exec \"$0\" 2>\"$1\"", bundleProgram("Stagewarden"), err}, home.env);
    EXPECT_TRUE(waitFor(
        [&] { return readFile(err).find("Stagewarden: no system tray is running") != std::string::npos; },
        15s))
        << readFile(err);
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(app.running());
}

}  // namespace
}  // namespace roomtrace::test
