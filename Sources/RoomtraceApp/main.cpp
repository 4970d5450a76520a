// Stagewarden: the tray application. With one of its command-line options it draws a still image or runs
// the agent's registration self-test and exits; without, it lives in the system tray.
#include <QApplication>
#include <QSystemTrayIcon>
#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Layout.hpp"
#include "Modes.hpp"
#include "Platform/Platform.hpp"
#include "Platform/linux/live/LinuxLiveServices.hpp"
#include "Platform/linux/live/SdBus.hpp"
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

constexpr const char* usage =
    "Usage: Stagewarden [OPTION]\n"
    "Without an option it runs in the system tray (one copy per user: starting it again opens the\n"
    "running copy's panel). One option instead does one job and exits (the first of these given):\n"
    "  --menubar-snapshot PNG                       draw the tray icon at ok, warn and bad\n"
    "  --map-snapshot PNG [--all] [--example-slow]  draw the USB map window\n"
    "  --recorder-selftest                          register the agent, wait for its START line,\n"
    "                                               unregister it\n"
    "  --welcome-snapshot PNG                       draw the welcome window\n"
    "  --snapshot PNG [--at \"YYYY-MM-DD HH:MM:SS\"]  draw the panel, live or as at that moment\n"
    "  --help                                       show this text\n"
    "  --version                                    show the version\n";

// What the arguments ask for before anything starts: a job or the tray (go on), this text or the version
// (printed, status 0), or nothing this program does (the reason, status 2).
struct ArgumentCheck {
    enum class Outcome { go, help, version, refused } outcome = Outcome::go;
    std::string reason;
};

ArgumentCheck checkArguments(const Args& args) {
    using Outcome = ArgumentCheck::Outcome;
    // Options that take the next argument whatever it is, and the options each belongs with.
    static const std::vector<std::string> withValue = {"--menubar-snapshot", "--map-snapshot",
                                                       "--welcome-snapshot", "--snapshot", "--at"};
    static const std::vector<std::pair<std::string, std::string>> belongsTo = {
        {"--all", "--map-snapshot"}, {"--example-slow", "--map-snapshot"}, {"--at", "--snapshot"}};
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--help") return {Outcome::help, {}};
        if (a == "--version") return {Outcome::version, {}};
        if (std::find(withValue.begin(), withValue.end(), a) != withValue.end()) {
            if (i + 1 == args.size())
                return {Outcome::refused, a + (a == "--at" ? " needs a time" : " needs a PNG path")};
            ++i;
        } else if (a != "--all" && a != "--example-slow" && a != "--recorder-selftest") {
            return {Outcome::refused, "unknown argument " + a};
        }
    }
    for (const auto& [option, mode] : belongsTo)
        if (has(args, option) && !after(args, mode)) return {Outcome::refused, option + " goes with " + mode};
    return {};
}

// Still images are drawn off screen and a job shows no window, so a job needs no display: unless a
// platform is asked for by name it uses none, and a display that cannot be opened (a session that
// ended) does not stop it.
void offscreenUnlessChosen() {
    if (!set("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
}

// The platform services: the simulated studio ROOMTRACE_SIM names, else this system with its live services
// and its update feed.
roomtrace::PlatformServices platformServices(roomtrace::EventLoop& loop) {
    using namespace roomtrace;
    LiveServices live = linuxLiveServices(loop);
    live.updateFeed = linuxUpdateFeedMaker(loop);
    return PlatformServices::fromEnvironment(&loop, std::move(live));
}

void names() {
    QCoreApplication::setOrganizationName(QStringLiteral("Fernwick"));
    QCoreApplication::setApplicationName(QStringLiteral("Stagewarden"));
}

// Qt's own messages while it looks for a platform are held until it is known whether one could show
// the tray: a display that cannot be opened is then told in one line instead of the toolkit's several,
// and what a platform that works had to say is passed on as it came.
namespace platformMessages {
struct Held {
    QtMsgType type;
    std::string category;
    QString text;
};
QtMessageHandler previous = nullptr;
std::vector<Held> held;

void keep(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    // A fatal message ends the process once it returns: it goes out at once.
    if (type == QtFatalMsg) {
        previous(type, context, text);
        return;
    }
    held.push_back({type, context.category ? context.category : "", text});
}
void hold() {
    held.clear();
    previous = qInstallMessageHandler(keep);
}
void release(bool passOn) {
    qInstallMessageHandler(previous);
    if (passOn)
        for (const Held& m : held) {
            const QMessageLogContext context(nullptr, 0, nullptr, m.category.c_str());
            previous(m.type, context, m.text);
        }
    held.clear();
}
}  // namespace platformMessages

// Whether the platforms Qt is told to try name the off-screen one.
bool namesOffscreen(const std::string& platforms) {
    std::string_view rest = platforms;
    while (!rest.empty()) {
        const std::size_t cut = rest.find(';');
        if (rest.substr(0, cut) == "offscreen") return true;
        rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    }
    return false;
}

// The line that says why the tray application found nothing to show its icon on.
std::string unseenReason(const std::optional<std::string>& chosen) {
    if (chosen) return "the platform " + *chosen + " (QT_QPA_PLATFORM) cannot be opened";
    const std::string x = set("DISPLAY") ? std::getenv("DISPLAY") : "";
    const std::string wayland = set("WAYLAND_DISPLAY") ? std::getenv("WAYLAND_DISPLAY") : "";
    if (!x.empty() && !wayland.empty())
        return "cannot open the display " + x + " nor the Wayland display " + wayland;
    if (!x.empty()) return "cannot open the display " + x;
    return "cannot open the Wayland display " + wayland;
}

// A session bus that takes connections and never answers would hold the toolkit for as long as it stays
// silent: Qt's tray class connects to the session bus from the main thread before the loop runs, and its
// greeting has no time limit. Such a bus is found with a time limit of our own before the application
// object exists, and then the toolkit is given none: it makes its one session connection (which it
// keeps for the run) while the address names no bus, and what the application starts later gets the
// address it was given. The tray is then the X tray's, or none.
class SilentBusKeptFromToolkit {
  public:
    static constexpr const char* variable = "DBUS_SESSION_BUS_ADDRESS";
    // How long the session bus has to complete its greeting.
    static constexpr std::uint64_t answerUs = 2'000'000;

    SilentBusKeptFromToolkit() {
        if (!roomtrace::sdbus::silent("", roomtrace::sdbus::Which::user, answerUs)) return;
        keeping_ = true;
        if (const char* address = std::getenv(variable)) given_ = address;
        ::setenv(variable, "disabled:", 1);
    }
    ~SilentBusKeptFromToolkit() { giveBack(); }
    SilentBusKeptFromToolkit(const SilentBusKeptFromToolkit&) = delete;
    SilentBusKeptFromToolkit& operator=(const SilentBusKeptFromToolkit&) = delete;

    // Once the application object exists: the toolkit's tray question makes its session connection now.
    void toolkitConnected() {
        if (!keeping_) return;
        static_cast<void>(QSystemTrayIcon::isSystemTrayAvailable());
        giveBack();
    }

  private:
    void giveBack() {
        if (!std::exchange(keeping_, false)) return;
        if (given_)
            ::setenv(variable, given_->c_str(), 1);
        else
            ::unsetenv(variable);
    }

    bool keeping_ = false;
    std::optional<std::string> given_;
};

// The tray application until Quit or a quit signal; a later start hands over to it.
int runTray(const roomtrace::AppLayout& layout, const roomtrace::PlatformServices& platform, int argc,
            char** argv) {
    using namespace roomtrace;
    // A platform asked for by name is the caller's choice (off screen too, for a run without a screen);
    // without one, the session's display is used. Either way off screen is only the last resort, so that
    // a display that cannot be opened (a session that ended, a stale WAYLAND_DISPLAY) ends the start with
    // one line here, rather than in the toolkit's abort or in a copy that runs on where no one sees it.
    const std::optional<std::string> chosen =
        set("QT_QPA_PLATFORM") ? std::optional<std::string>(std::getenv("QT_QPA_PLATFORM")) : std::nullopt;
    const bool offscreenChosen = chosen && namesOffscreen(*chosen);
    if (!chosen) {
        if (!set("DISPLAY") && !set("WAYLAND_DISPLAY")) {
            std::cerr << "Stagewarden: no display to show the tray icon on (neither DISPLAY nor "
                         "WAYLAND_DISPLAY is set)"
                      << std::endl;
            return 1;
        }
        // Under Wayland with Xwayland beside it the X platform is used: a Wayland client cannot place its
        // own windows, an X client can put the panel next to the icon. With Wayland alone the panel opens
        // where the compositor puts it.
        ::setenv("QT_QPA_PLATFORM", set("DISPLAY") ? "xcb;wayland;offscreen" : "wayland;offscreen", 1);
    } else if (!offscreenChosen) {
        ::setenv("QT_QPA_PLATFORM", (*chosen + ";offscreen").c_str(), 1);
    }
    // From here a logout's SIGTERM (and SIGINT, SIGHUP) quits as the panel's Quit does.
    TerminationSignals::catchInPipe({SIGTERM, SIGINT, SIGHUP});

    SilentBusKeptFromToolkit silentBus;
    platformMessages::hold();
    QApplication app(argc, argv);
    silentBus.toolkitConnected();
    const bool seen = offscreenChosen || QGuiApplication::platformName() != QLatin1String("offscreen");
    platformMessages::release(seen);
    // What it starts later (the agent, a browser) gets the environment it was given.
    if (chosen)
        ::setenv("QT_QPA_PLATFORM", chosen->c_str(), 1);
    else
        ::unsetenv("QT_QPA_PLATFORM");
    if (!seen) {
        std::cerr << "Stagewarden: " << unseenReason(chosen) << std::endl;
        return 1;
    }
    names();

    // One copy per user: a later start asks the running one to open its panel and ends. Only a copy that
    // shows its icon takes the lock, so none runs on unseen in the place of the next proper start.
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
    TerminationSignals quitSignals;
    // It fails only where no pipe could be made to catch them: they then end the application as before.
    static_cast<void>(quitSignals.listen([] { QCoreApplication::quit(); }));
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
    // The socket goes while the application object exists; the lock, and its file, only once the tray
    // application has ended (its recorder has stored its last events).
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

    // Asked for help, the version or something it does not do, it starts nothing and writes nothing.
    switch (const ArgumentCheck check = checkArguments(args); check.outcome) {
        case ArgumentCheck::Outcome::help:
            std::cout << usage;
            return output.finish("Stagewarden", 0);
        case ArgumentCheck::Outcome::version:
            std::cout << "Stagewarden " << STAGEWARDEN_VERSION << '\n';
            return output.finish("Stagewarden", 0);
        case ArgumentCheck::Outcome::refused:
            std::cerr << "Stagewarden: " << check.reason << '\n' << usage << std::flush;
            return 2;
        case ArgumentCheck::Outcome::go:
            break;
    }
    // Past a file-size limit (ulimit -f) a store write then fails and is said like any failed write, with
    // the store as the last commit left it; by default the signal would end the program without a word.
    std::signal(SIGXFSZ, SIG_IGN);

    // The first option that applies wins.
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
    // The agent's log is read where the agent puts it, also when HUBTRAIL_DIR names its folder.
    const AppLayout layout = AppLayout::of(homeFolder(), runningBundle(), Layout::namedLogFolder());
    QtEventLoop loop;
    const PlatformServices platform = platformServices(loop);

    if (job != Job::none) {
        offscreenUnlessChosen();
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
