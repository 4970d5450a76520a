// Stagewarden: the tray application. With one of its command-line options it draws a still image or runs
// the agent's registration self-test and exits; without, it lives in the system tray.
#include <QApplication>
#include <QSystemTrayIcon>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Layout.hpp"
#include "Modes.hpp"
#include "Platform/Platform.hpp"
#include "Platform/linux/live/LinuxLiveServices.hpp"
#include "Platform/linux/update/LinuxUpdateFeedService.hpp"
#include "Platform/qt/QtEventLoop.hpp"
#include "Platform/qt/TerminationSignals.hpp"
#include "SingleInstance.hpp"
#include "StandardOutput.hpp"
#include "Text.hpp"
#include "TrayApp.hpp"

namespace {

using Args = std::vector<std::string>;

bool has(const Args& args, const std::string& name) {
    for (const auto& a : args)
        if (a == name) return true;
    return false;
}

// The argument after the first one equal to `name`; absent when there is none or it is the last.
std::optional<std::string> after(const Args& args, const std::string& name) {
    for (std::size_t i = 0; i < args.size(); ++i)
        if (args[i] == name) return i + 1 < args.size() ? std::optional(args[i + 1]) : std::nullopt;
    return std::nullopt;
}

bool set(const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
}

// Still images are drawn off screen; a job needs no display, so without one it uses none.
void offscreenWhenHeadless() {
    if (!set("QT_QPA_PLATFORM") && !set("DISPLAY") && !set("WAYLAND_DISPLAY"))
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
}

// The platform services: the simulated studio ROOMTRACE_SIM names, else this system with its live services
// and its update feed.
roomtrace::PlatformServices platformServices(roomtrace::EventLoop& loop) {
    using namespace roomtrace;
    LiveServices live = linuxLiveServices();
    live.updateFeed = makeLinuxUpdateFeed;
    return PlatformServices::fromEnvironment(&loop, std::move(live));
}

void names() {
    QCoreApplication::setOrganizationName(QStringLiteral("Fernwick"));
    QCoreApplication::setApplicationName(QStringLiteral("Stagewarden"));
}

// The tray application until Quit or a quit signal; a later start hands over to it.
int runTray(const roomtrace::AppLayout& layout, const roomtrace::PlatformServices& platform, int argc,
            char** argv) {
    using namespace roomtrace;
    // The tray application needs a display; rather than the toolkit's abort, one line says so.
    if (!set("QT_QPA_PLATFORM")) {
        if (!set("DISPLAY") && !set("WAYLAND_DISPLAY")) {
            std::cerr << "Stagewarden: no display to show the tray icon on (DISPLAY is not set)" << std::endl;
            return 1;
        }
        // Under Wayland with Xwayland beside it the X platform is used: a Wayland client cannot place its
        // own windows, an X client can put the panel next to the icon. With Wayland alone the panel opens
        // where the compositor puts it.
        ::setenv("QT_QPA_PLATFORM", set("DISPLAY") ? "xcb;wayland;offscreen" : "wayland;offscreen", 1);
    }

    // One copy per user: a later start asks the running one to open its panel and ends.
    std::unique_ptr<SingleInstance> instance;
    if (auto folder = SingleInstance::folder()) {
        auto claim = SingleInstance::claim(*folder);
        if (!claim) {
            std::cerr << "Stagewarden: " << claim.error().message() << std::endl;
            return 1;
        }
        if (claim->handedOver) return 0;
        instance = std::move(claim->first);
    } else {
        std::cerr << "Stagewarden: " << folder.error().message() << "; a second copy would not be noticed"
                  << std::endl;
    }
    // From here a logout's SIGTERM (and SIGINT, SIGHUP) quits as the panel's Quit does.
    TerminationSignals::catchInPipe({SIGTERM, SIGINT, SIGHUP});

    QApplication app(argc, argv);
    names();
    if (QGuiApplication::platformName() == QLatin1String("offscreen") && set("DISPLAY")) {
        std::cerr << "Stagewarden: cannot open the display " << std::getenv("DISPLAY") << std::endl;
        return 1;
    }
    TerminationSignals quitSignals;
    quitSignals.listen([] { QCoreApplication::quit(); });
    QApplication::setQuitOnLastWindowClosed(false);
    QIcon icon = Modes::appIcon(layout);
    QApplication::setWindowIcon(icon);
    TrayApp tray(layout, platform, icon);
    if (instance) {
        if (!instance->listen())
            std::cerr << "Stagewarden: cannot listen for a second start; it would run beside this one"
                      << std::endl;
        QObject::connect(instance.get(), &SingleInstance::panelRequested, &tray, &TrayApp::showPanel);
    }
    tray.start();
    const int status = app.exec();
    // The socket goes while the application object exists; the lock only once the tray application has
    // ended (its recorder has stored its last events).
    if (instance) instance->close();
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    const Args args(argv, argv + argc);
    using namespace roomtrace;
    // Messages carry paths and names from outside: none of their control characters reaches a terminal.
    // Made first, so that everything printed reaches standard output through it.
    StandardOutput output;
    Text::TerminalSafeStream safeOut(std::cout), safeErr(std::cerr);

    // The first option that applies wins; one that needs a path it does not have counts as absent.
    enum class Job { none, menubar, map, selftest, welcome, panel } job = Job::none;
    std::optional<std::string> png;
    if ((png = after(args, "--menubar-snapshot")))
        job = Job::menubar;
    else if ((png = after(args, "--map-snapshot")))
        job = Job::map;
    else if (has(args, "--recorder-selftest"))
        job = Job::selftest;
    else if ((png = after(args, "--welcome-snapshot")))
        job = Job::welcome;
    else if ((png = after(args, "--snapshot")))
        job = Job::panel;

    // Where this user's files are and whether the user runs the earlier logger, worked out once for the
    // whole run: adding or removing the earlier logger's file takes effect at the next start.
    const AppLayout layout = AppLayout::of(homeFolder(), runningBundle());
    QtEventLoop loop;
    const PlatformServices platform = platformServices(loop);

    if (job != Job::none) {
        offscreenWhenHeadless();
        QApplication app(argc, argv);
        names();
        // What a mode prints is its result: output that cannot be written fails the mode.
        const int status = [&] {
            switch (job) {
                case Job::menubar:
                    return Modes::menubarSnapshot(*png);
                case Job::map:
                    return Modes::mapSnapshot(layout, platform, *png, has(args, "--all"),
                                              has(args, "--example-slow"));
                case Job::selftest:
                    return Modes::recorderSelftest(layout, platform);
                case Job::welcome:
                    return Modes::welcomeSnapshot(layout, platform, *png);
                case Job::panel:
                    return Modes::panelSnapshot(layout, platform, *png, after(args, "--at"));
                case Job::none:
                    break;
            }
            return 0;
        }();
        return output.finish("Stagewarden", status);
    }
    return runTray(layout, platform, argc, argv);
}
