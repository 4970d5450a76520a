// The tray application under a user's hands, on a private X server with a tray host: the icon reads on
// dark and light trays and comes back with its host, a double-click opens the panel once, the panel keeps
// an open menu and the scroll position across refreshes and repaints only the cards that changed, fits a
// small screen with every card up and stays inside it when it shrinks, the icon's own menu reaches the
// panel's actions, the "Updates" help names the feed that is set, a wrapped headline keeps its card's lines
// together, and a huge device name is shown elided. The application runs in this process, so the checks
// find widgets by their object names; clicks go through the X server as a user's would.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCursor>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QMenu>
#include <QPixmap>
#include <QPointer>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>
#include <QSystemTrayIcon>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <set>

#include "AppSupport.hpp"
#include "Layout.hpp"
#include "Platform/linux/live/LinuxLiveServices.hpp"
#include "Platform/linux/update/LinuxUpdateFeedService.hpp"
#include "Platform/qt/QtEventLoop.hpp"
#include "Support/ChildProcess.hpp"
#include "Support/RunProcess.hpp"
#include "Support/TestEnv.hpp"
#include "TrayApp.hpp"
#include "TraySupport.hpp"
#include "Updater.hpp"
#include "Views/PanelView.hpp"
#include "Views/PanelWindow.hpp"
#include "Views/TextBlock.hpp"

namespace roomtrace::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string examples = std::string(ROOMTRACE_FIXTURES) + "/../../Docs/examples";
constexpr int screenWidth = 1280, screenHeight = 800;
// The build folder, where screenshots are kept for people to look at.
const fs::path buildFolder = fs::path(ROOMTRACE_BUNDLE_BIN).parent_path().parent_path().parent_path();

// The tests' shared wait, the event loop running, with the limit in milliseconds.
bool waitFor(const std::function<bool()>& done, int ms = 20000) {
    return waitWithEvents(done, std::chrono::milliseconds(ms));
}

double wallNow() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The private display and the home this process runs in, made before the application object.
struct Session {
    TempDir dir;
    std::optional<ChildProcess> server;
    std::string display;
    std::string missing;

    fs::path home() const { return dir / "home"; }
    fs::path log() const { return home() / "Library/Logs/Stagewarden/hubtrail.log"; }
};
Session* session = nullptr;

void appendLog(const std::string& lines) { appendFile(session->log(), lines); }

// Lines that raise every card the studio can show: a device that keeps dropping, audio overloads, a MIDI
// echo and port changes by Claude (the CS12 and the slow SSD come from the studio, Logic from its
// processes); and 40 older lines, more than the panel lists, so that "What Happened" scrolls.
std::string everyCardLines(double now) {
    std::string lines = agentLine(now - 40, "LOAD", {"1.0", "10", "50"});
    for (int i = 0; i < 20; ++i) {
        const double at = now - 3000 + i * 60;
        lines +=
            agentLine(at, "LEAVE", {"Keystep 37", "0x14300000", "bus14 Studio Dock", "1c75:0288", "0x7"});
        lines +=
            agentLine(at + 20, "JOIN", {"Keystep 37", "0x14300000", "bus14 Studio Dock", "1c75:0288", "0x7"});
    }
    lines += agentLine(now - 30, "AUDIO_OVERLOAD", {"3", "io_cycle_late", "Scarlett 18i20 USB"});
    lines += agentLine(now - 25, "MIDI_ECHO", {"Keystep 37", "Keystep 37", "12", "3 s"});
    lines += agentLine(now - 5, "MIDI_WHO", {"Claude", "pid 4100", "2 ports"});
    return lines;
}

void writeStudio(const fs::path& path) {
    nlohmann::json studio;
    std::ifstream(examples + "/studio.json") >> studio;
    const std::string logic = "/Applications/Logic Pro.app/Contents/MacOS/Logic Pro";
    studio["processes"] = {{{"pid", 930},
                            {"ppid", 1},
                            {"started", wallNow() - 900},
                            {"name", "Logic Pro"},
                            {"path", logic},
                            {"arguments", {logic}}}};
    writeFile(path, studio.dump());
}

// Starts a tray host along the top edge, on the right, in the given background colour.
void startTrayHost(std::optional<ChildProcess>& host, const std::string& tint) {
    if (host) {
        // A second host would find the first still there and leave.
        host.reset();
        waitFor([] { return !QSystemTrayIcon::isSystemTrayAvailable(); }, 10000);
    }
    host.emplace("trayer",
                 std::vector<std::string>{"--edge", "top", "--align", "right", "--widthtype", "pixel",
                                          "--width", "120", "--height", "32", "--transparent", "true",
                                          "--alpha", "0", "--tint", tint},
                 std::map<std::string, std::string>{{"DISPLAY", session->display}});
}

void xdotool(const std::vector<std::string>& args) {
    runProcess(onPath("xdotool"), args, {{"DISPLAY", session->display}});
}

void click(QPoint at, const std::string& button = "1", int times = 1) {
    xdotool({"mousemove", std::to_string(at.x()), std::to_string(at.y())});
    if (times == 1)
        xdotool({"click", button});
    else
        xdotool({"click", "--repeat", std::to_string(times), "--delay", "60", button});
}

QPoint centreOf(const QWidget* widget) { return widget->mapToGlobal(widget->rect().center()); }

// The span between the darkest and the brightest pixel in a rectangle of the screen, 0 to 1.
double brightnessSpan(const QRect& area) {
    QImage image = QGuiApplication::primaryScreen()
                       ->grabWindow(0, area.x(), area.y(), area.width(), area.height())
                       .toImage();
    double low = 1, high = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            QColor c = image.pixelColor(x, y);
            double v = (0.299 * c.red() + 0.587 * c.green() + 0.114 * c.blue()) / 255.0;
            low = std::min(low, v);
            high = std::max(high, v);
        }
    return image.isNull() ? 0 : high - low;
}

xcb_atom_t atomNamed(xcb_connection_t* c, const std::string& name) {
    auto* reply =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(name.size()), name.c_str()), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return atom;
}

// Sets the screen's work area as a desktop does when a dock or panel takes room, or the screen shrinks.
void setWorkArea(const QRect& area) {
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* c = x11->connection();
    xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    // What a window manager announces first: that it keeps the work area.
    const xcb_atom_t workArea = atomNamed(c, "_NET_WORKAREA");
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, root, atomNamed(c, "_NET_SUPPORTED"), XCB_ATOM_ATOM, 32, 1,
                        &workArea);
    const uint32_t values[] = {uint32_t(area.x()), uint32_t(area.y()), uint32_t(area.width()),
                               uint32_t(area.height())};
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, root, workArea, XCB_ATOM_CARDINAL, 32, 4, values);
    xcb_flush(c);
}

// Names `window` as the one with the keyboard on the root window, as a desktop does for its own windows.
void setActiveWindow(xcb_window_t window) {
    xcb_connection_t* c = qGuiApp->nativeInterface<QNativeInterface::QX11Application>()->connection();
    const xcb_atom_t atom = atomNamed(c, "_NET_ACTIVE_WINDOW");
    ASSERT_NE(atom, xcb_atom_t(XCB_ATOM_NONE));
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, root, atom, XCB_ATOM_WINDOW, 32, 1, &window);
    xcb_flush(c);
}

// The window the root window names as the one with the keyboard (0: none).
xcb_window_t activeWindow() {
    xcb_connection_t* c = qGuiApp->nativeInterface<QNativeInterface::QX11Application>()->connection();
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    auto* reply = xcb_get_property_reply(
        c, xcb_get_property(c, 0, root, atomNamed(c, "_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW, 0, 1), nullptr);
    xcb_window_t window = 0;
    if (reply && xcb_get_property_value_length(reply) >= 4)
        window = *static_cast<const xcb_window_t*>(xcb_get_property_value(reply));
    std::free(reply);
    return window;
}

class Tray : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!session->missing.empty())
            GTEST_SKIP() << session->missing << " is not installed (scripts/install-deps installs it)";
        ASSERT_FALSE(session->display.empty()) << "the private X server did not start";
    }

    // The application with a tray host of the given colour (none when empty), its icon docked.
    void start(const std::string& tint = "0xe0e0e0") {
        if (!tint.empty()) {
            startTrayHost(host, tint);
            // The host is on the display before the application looks for it, as at a desktop's login.
            waitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 10000);
        }
        app = newApp();
        app->start();
        if (!tint.empty()) {
            ASSERT_TRUE(docked()) << "the icon did not dock in the tray host";
        }
    }
    // The application as its main makes it, with this system's live services and update feed.
    std::unique_ptr<TrayApp> newApp() {
        LiveServices live = linuxLiveServices(qtLoop);
        live.updateFeed = linuxUpdateFeedMaker(qtLoop);
        return std::make_unique<TrayApp>(AppLayout::of(homeFolder(), runningBundle()),
                                         PlatformServices::fromEnvironment(&qtLoop, std::move(live)),
                                         QIcon());
    }
    // Docked: the icon's window sits in the tray host, on the right of the screen (before the host takes it
    // in, it is a window of its own at the origin).
    bool docked() {
        QElapsedTimer since;
        since.start();
        qint64 moved = -1000;
        return waitFor(
            [&] {
                if (app->icon().geometry().isValid() && app->icon().geometry().x() > 600) return true;
                // A window manager may place the host where it likes (openbox at times keeps it at the top
                // left): it is put back at the top right, where it asks to be, once a second.
                if (since.elapsed() - moved >= 1000) {
                    moved = since.elapsed();
                    const int width = QGuiApplication::primaryScreen()->geometry().width();
                    xdotool({"search", "--class", "trayer", "windowmove", std::to_string(width - 120), "0"});
                }
                return false;
            },
            15000);
    }
    QPoint iconCentre() { return app->icon().geometry().center(); }

    void openPanel(std::optional<QPoint> at = std::nullopt) {
        // On a busy machine the tray host may not have passed the first click on: it is tried again.
        for (int attempt = 0; attempt < 3 && !panelShown(); ++attempt) {
            click(at ? *at : iconCentre());
            waitFor([&] { return panelShown(); }, 5000);
        }
        ASSERT_TRUE(panelShown()) << "no panel after clicking the icon";
    }
    bool panelShown() const { return app->panel() && app->panel()->isVisible(); }
    // Opens the panel's "It Broke" menu by clicking its button; a click the busy machine lost is repeated.
    void openItBrokeMenu(QPointer<QMenu>& menu) {
        auto* broke = inPanel<QAbstractButton>(QStringLiteral("It Broke"));
        ASSERT_NE(broke, nullptr);
        menu = inPanel<QMenu>(QStringLiteral("It Broke menu"));
        ASSERT_FALSE(menu.isNull());
        for (int attempt = 0; attempt < 3 && !menu->isVisible(); ++attempt) {
            click(centreOf(broke));
            waitFor([&] { return menu->isVisible(); }, 5000);
        }
        ASSERT_TRUE(menu->isVisible());
    }
    // Waits for `n` more refreshes of the model.
    bool refreshes(int n, int each = 6000) {
        SignalCount count(&app->model(), &Model::refreshed);
        return waitFor([&] { return count.count() >= n; }, n * each);
    }
    template <typename T = QWidget>
    T* inPanel(const QString& name) const {
        return app->panel() ? app->panel()->findChild<T*>(name) : nullptr;
    }

    std::optional<ChildProcess> host;
    QtEventLoop qtLoop;
    std::unique_ptr<TrayApp> app;
};

TEST_F(Tray, IconReadsOnDarkAndLightTraysAndFollowsItsHost) {
    // No tray host at first: the application runs without its icon until one starts.
    start("");
    EXPECT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());
    for (const char* tint : {"0x1f1f1f", "0xe0e0e0"}) {
        SCOPED_TRACE(tint);
        startTrayHost(host, tint);  // the tray host restarting: the old one goes, a new one comes
        ASSERT_TRUE(waitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 15000));
        ASSERT_TRUE(docked());
        double span = 0;
        EXPECT_TRUE(waitFor([&] { return (span = brightnessSpan(app->icon().geometry())) >= 0.35; }, 10000))
            << "brightness span " << span;
    }
}

TEST_F(Tray, DoubleClickOpensThePanelOnceAndAClickClosesIt) {
    start();
    int shows = 0, hides = 0;
    struct Counter : QObject {
        int& shows;
        int& hides;
        Counter(int& s, int& h) : shows(s), hides(h) {}
        // The panel's window is made by the first click: its shows and hides are counted application-wide.
        bool eventFilter(QObject* watched, QEvent* e) override {
            if (watched->objectName() != QLatin1String("panel")) return false;
            if (e->type() == QEvent::Show) ++shows;
            if (e->type() == QEvent::Hide) ++hides;
            return false;
        }
    } counter(shows, hides);
    qApp->installEventFilter(&counter);
    click(iconCentre(), "1", 2);
    ASSERT_TRUE(waitFor([&] { return panelShown(); }, 5000));
    // Both clicks have arrived once the pointer's next move has.
    const QPoint inside = centreOf(app->panel());
    xdotool({"mousemove", std::to_string(inside.x()), std::to_string(inside.y())});
    waitFor([&] { return QCursor::pos() == inside && !panelShown(); },
            QApplication::doubleClickInterval() * 3);
    EXPECT_TRUE(panelShown());
    EXPECT_EQ(shows, 1);
    EXPECT_EQ(hides, 0);

    // A later click on the icon closes the panel, and only closes it.
    QElapsedTimer since;
    since.start();
    waitFor([&] { return since.elapsed() > QApplication::doubleClickInterval() * 2; }, 5000);
    click(iconCentre());
    ASSERT_TRUE(waitFor([&] { return !panelShown(); }, 5000));
    const QPoint away(20, 400);
    xdotool({"mousemove", std::to_string(away.x()), std::to_string(away.y())});
    waitFor([&] { return QCursor::pos() == away && panelShown(); }, QApplication::doubleClickInterval() * 3);
    EXPECT_FALSE(panelShown());
    EXPECT_EQ(shows, 1);
    qApp->removeEventFilter(&counter);
}

TEST_F(Tray, PanelKeepsAnOpenMenuAndTheScrollPositionAcrossRefreshes) {
    appendLog(everyCardLines(wallNow()));
    start();
    openPanel();
    ASSERT_TRUE(refreshes(1));

    QPointer<QMenu> menu;
    ASSERT_NO_FATAL_FAILURE(openItBrokeMenu(menu));
    // Three refreshes, each with something new to show.
    for (int i = 0; i < 3; ++i) {
        appendLog(
            agentLine(wallNow(), "LEAVE", {"Pad " + std::to_string(i), "0x1", "bus1", "0001:0001", "0x9"}));
        ASSERT_TRUE(refreshes(1));
    }
    ASSERT_FALSE(menu.isNull());
    EXPECT_TRUE(menu->isVisible()) << "the menu closed under a refresh";
    EXPECT_EQ(QApplication::activePopupWidget(), menu.data());
    xdotool({"key", "Escape"});
    ASSERT_TRUE(waitFor([&] { return !menu->isVisible(); }, 5000));

    // "What Happened" scrolled down stays where the user left it.
    auto* timeline = inPanel<QScrollArea>(QStringLiteral("timeline"));
    ASSERT_NE(timeline, nullptr);
    QScrollBar* bar = timeline->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 60) << "the timeline does not scroll";
    bar->setValue(60);
    appendLog(agentLine(wallNow(), "LEAVE", {"Pad 9", "0x1", "bus1", "0001:0001", "0x9"}));
    ASSERT_TRUE(refreshes(2));
    EXPECT_EQ(bar->value(), 60);
}

// The widgets of one window that were painted while it lived.
class PaintWatch : public QObject {
  public:
    explicit PaintWatch(QWidget* window) : window_(window) { qApp->installEventFilter(this); }
    ~PaintWatch() override { qApp->removeEventFilter(this); }
    std::vector<QPointer<QWidget>> painted;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint && watched->isWidgetType()) {
            auto* widget = static_cast<QWidget*>(watched);
            if (widget->window() == window_) painted.emplace_back(widget);
        }
        return false;
    }

  private:
    QWidget* window_;
};

// The nearest widget around (or the widget itself) of the given class name and, when given, object name.
QWidget* within(QWidget* widget, const char* className, const QString& name = {}) {
    for (; widget; widget = widget->parentWidget())
        if (widget->inherits(className) && (name.isEmpty() || widget->objectName() == name)) return widget;
    return nullptr;
}

TEST_F(Tray, RefreshesRepaintOnlyTheCardsWhoseTextsChanged) {
    appendLog(everyCardLines(wallNow()));
    start();
    openPanel();
    ASSERT_TRUE(refreshes(2));
    auto titlesOf = [&] {
        std::map<std::string, Card> byTitle;
        for (const Card& card : app->model().status().cards) byTitle[card.title] = card;
        return byTitle;
    };
    const auto before = titlesOf();
    PaintWatch watch(app->panel());
    // Nothing new is logged: only texts that count the time since something ("12 s ago") change.
    ASSERT_TRUE(refreshes(3));
    runEvents(100ms);
    const auto after = titlesOf();
    for (const auto& widget : watch.painted) {
        if (!widget) continue;
        EXPECT_EQ(within(widget, "QScrollArea", QStringLiteral("timeline")), nullptr)
            << "a line of the timeline was painted: " << widget->metaObject()->className();
        if (QWidget* row = within(widget, "roomtrace::CardRow")) {
            const std::string title = row->objectName().toStdString();
            EXPECT_TRUE(before.count(title) && after.count(title) && !(before.at(title) == after.at(title)))
                << "the card " << title << " was painted although it did not change";
        }
    }
}

TEST_F(Tray, PanelFitsTheScreenWithEveryCardUpAndStaysInsideWhenTheScreenShrinks) {
    appendLog(everyCardLines(wallNow()));
    start("0x1f1f1f");
    openPanel();
    ASSERT_TRUE(waitFor([&] { return app->model().status().cards.size() == 8; }, 15000))
        << app->model().status().cards.size() << " cards";
    waitFor([&] { return app->panel()->findChildren<CardRow*>().size() == 8; }, 5000);

    auto wanted = [&] {
        QWidget* panel = app->panel();
        return panel->hasHeightForWidth() ? panel->heightForWidth(panel->width())
                                          : panel->sizeHint().height();
    };
    auto inside = [&](const QRect& area) {
        QWidget* panel = app->panel();
        QWidget* quit = inPanel(QStringLiteral("Quit"));
        const QRect quitRect(quit->mapToGlobal(QPoint(0, 0)), quit->size());
        // As tall as its content, or as the area when that is smaller.
        const int height = std::min(wanted(), area.height());
        return area.contains(panel->frameGeometry()) && panel->frameGeometry().contains(quitRect) &&
               panel->height() == height && quit->isVisible() && !quit->visibleRegion().isEmpty() &&
               quit->visibleRegion().boundingRect() == quit->rect();
    };
    QScreen* screen = QGuiApplication::primaryScreen();
    EXPECT_EQ(screen->geometry(), QRect(0, 0, screenWidth, screenHeight));
    EXPECT_TRUE(waitFor([&] { return wanted() > 600; }, 5000))
        << "the panel does not ask for its content's height: " << wanted();
    EXPECT_TRUE(waitFor([&] { return inside(screen->availableGeometry()); }, 5000))
        << "panel at " << app->panel()->frameGeometry().y() << " height " << app->panel()->height();
    // The panel under the dark tray, kept in the build folder for people to look at.
    const QRect shot = app->panel()->frameGeometry().united(app->icon().geometry()).adjusted(-40, 0, 0, 0);
    waitFor([&] { return refreshes(1); }, 8000);
    QGuiApplication::primaryScreen()
        ->grabWindow(0, shot.x(), 0, screenWidth - shot.x(), shot.bottom() + 1)
        .save(QString::fromStdString((buildFolder / "tray-panel-dark.png").string()));
    const QRect icon = app->icon().geometry();
    EXPECT_LE(std::abs(app->panel()->frameGeometry().center().x() - icon.center().x()), 400)
        << "the panel is not next to the icon";

    // The desktop takes room at the top and bottom while the panel is open: it moves back inside.
    const QRect smaller(0, 60, screenWidth, 480);
    setWorkArea(smaller);
    EXPECT_TRUE(waitFor([&] { return screen->availableGeometry() == smaller && inside(smaller); }, 10000))
        << "available " << screen->availableGeometry().height() << ", panel at "
        << app->panel()->frameGeometry().y() << " height " << app->panel()->height();
    setWorkArea(QRect(0, 0, screenWidth, screenHeight));
}

TEST_F(Tray, IconMenuReachesThePanelsActions) {
    start();
    QMenu* menu = app->icon().contextMenu();
    ASSERT_NE(menu, nullptr);
    QStringList titles;
    for (QAction* action : menu->actions())
        if (!action->isSeparator()) titles << action->text();
    EXPECT_EQ(titles, QStringList({"Open Stagewarden", "USB Map", "It Broke", "Quit"}));

    for (int attempt = 0; attempt < 3 && !menu->isVisible(); ++attempt) {
        click(iconCentre(), "3");
        waitFor([&] { return menu->isVisible(); }, 5000);
    }
    ASSERT_TRUE(menu->isVisible()) << "a right click shows no menu";
    menu->setActiveAction(menu->actions().at(1));
    xdotool({"key", "Return"});
    ASSERT_TRUE(waitFor([&] { return app->usbMap() && app->usbMap()->isVisible(); }, 5000));
}

// Whether a window manager holds the display (it owns the screen's WM_S0 selection).
bool windowManagerRunning() {
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* c = x11->connection();
    auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 5, "WM_S0"), nullptr);
    if (!atom) return false;
    auto* owner = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atom->atom), nullptr);
    const bool held = owner && owner->owner != XCB_WINDOW_NONE;
    std::free(owner);
    std::free(atom);
    return held;
}

// The names of the states the window manager keeps on `window` (_NET_WM_STATE).
std::set<std::string> windowStates(WId window) {
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* c = x11->connection();
    std::set<std::string> names;
    auto* state = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 13, "_NET_WM_STATE"), nullptr);
    if (!state) return names;
    auto* reply = xcb_get_property_reply(
        c, xcb_get_property(c, 0, xcb_window_t(window), state->atom, XCB_ATOM_ATOM, 0, 64), nullptr);
    std::free(state);
    if (reply && reply->format == 32) {
        const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply));
        for (int i = 0; i < xcb_get_property_value_length(reply) / 4; ++i) {
            auto* name = xcb_get_atom_name_reply(c, xcb_get_atom_name(c, atoms[i]), nullptr);
            if (name)
                names.insert(std::string(xcb_get_atom_name_name(name), xcb_get_atom_name_name_length(name)));
            std::free(name);
        }
    }
    std::free(reply);
    return names;
}

// Whether the window manager keeps `window` off task bars and pagers.
bool offTaskBars(WId window) {
    const auto states = windowStates(window);
    return states.count("_NET_WM_STATE_SKIP_TASKBAR") && states.count("_NET_WM_STATE_SKIP_PAGER");
}

// The panel as it is under Xwayland on GNOME and KDE: a window the window manager gives the keyboard,
// which closes on Escape and when another window takes the keyboard, and stays open for its own menu.
TEST_F(Tray, ManagedPanelTakesTheKeyboardAndClosesWhenTheUserTurnsElsewhere) {
    if (onPath("openbox").empty())
        GTEST_SKIP() << "openbox is not installed (scripts/install-deps installs it)";
    // The session's variables are what the application reads to tell a GNOME Shell under Wayland.
    ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-stand-in");
    ScopedEnv desktop("XDG_CURRENT_DESKTOP", "GNOME");
    std::optional<ChildProcess> manager;
    manager.emplace("openbox", std::vector<std::string>{"--sm-disable"},
                    std::map<std::string, std::string>{{"DISPLAY", session->display}});
    ASSERT_TRUE(waitFor(windowManagerRunning, 10000)) << "openbox did not take the display";
    start();
    auto active = [&] { return panelShown() && app->panel()->isActiveWindow(); };
    // A click on the icon just after the panel closed is the close's own: the next one waits it out.
    auto afterClose = [&] {
        QElapsedTimer since;
        since.start();
        waitFor([&] { return since.elapsed() > QApplication::doubleClickInterval() * 2; }, 5000);
    };

    openPanel();
    ASSERT_TRUE(waitFor(active, 5000)) << "the panel did not get the keyboard";
    EXPECT_EQ(static_cast<PanelWindow*>(app->panel())->transience(), PanelWindow::Transience::managed);
    EXPECT_NE(app->panel()->windowType(), Qt::Popup);
    // A window of its own, yet no entry in a task bar.
    EXPECT_TRUE(waitFor([&] { return offTaskBars(app->panel()->winId()); }, 5000));
    xdotool({"key", "Escape"});
    EXPECT_TRUE(waitFor([&] { return !panelShown(); }, 5000)) << "Escape left the panel open";

    // Its own menu has the keyboard for a while: the panel stays; Escape closes the menu, then the panel.
    afterClose();
    openPanel();
    ASSERT_TRUE(waitFor(active, 5000));
    QPointer<QMenu> menu;
    ASSERT_NO_FATAL_FAILURE(openItBrokeMenu(menu));
    xdotool({"key", "Escape"});
    ASSERT_TRUE(waitFor([&] { return !menu->isVisible(); }, 5000));
    EXPECT_TRUE(waitFor(active, 5000)) << "the panel closed with its menu";
    xdotool({"key", "Escape"});
    EXPECT_TRUE(waitFor([&] { return !panelShown(); }, 5000));

    // A click on another window gives it the keyboard: the panel closes.
    QWidget other;
    other.setWindowTitle(QStringLiteral("Another program"));
    other.setGeometry(60, 420, 300, 200);
    other.show();
    ASSERT_TRUE(waitFor([&] { return other.isActiveWindow(); }, 5000));
    afterClose();
    openPanel();
    ASSERT_TRUE(waitFor(active, 5000)) << "the panel did not take the keyboard from another window";
    // Shown again after the window manager forgot its states with the window withdrawn.
    EXPECT_TRUE(waitFor([&] { return offTaskBars(app->panel()->winId()); }, 5000));
    click(centreOf(&other));
    EXPECT_TRUE(waitFor([&] { return !panelShown(); }, 5000)) << "a click on another window left it open";
    EXPECT_TRUE(waitFor([&] { return other.isActiveWindow(); }, 5000));
    other.hide();

    // The desktop gives the keyboard to a window X does not see (GNOME Shell, to a Wayland window already
    // on screen): the X focus stays on the panel, only the root window's active window turns to none.
    afterClose();
    openPanel();
    ASSERT_TRUE(waitFor(active, 5000));
    // The window manager names the panel there once it gave it the keyboard, which may be after Qt hears
    // of it: a name set before would be written over.
    ASSERT_TRUE(waitFor([&] { return activeWindow() == app->panel()->winId(); }, 5000));
    // None named for a moment, as a window manager does while it moves the keyboard, is not a turn away.
    QElapsedTimer since;
    since.start();
    setActiveWindow(0);
    waitFor([&] { return since.elapsed() > 50; }, 5000);
    setActiveWindow(xcb_window_t(app->panel()->winId()));
    waitFor([&] { return !panelShown() || since.elapsed() > 1000; }, 5000);
    EXPECT_TRUE(panelShown()) << "none named for a moment closed the panel";
    setActiveWindow(0);
    EXPECT_TRUE(waitFor([&] { return !panelShown(); }, 5000)) << "the panel stayed open";
    app.reset();
    manager.reset();
    // What a window manager leaves on the root window is put back as the other tests have it.
    setWorkArea(QRect(0, 0, screenWidth, screenHeight));
}

TEST_F(Tray, UpdatesButtonNamesTheFeedThatIsSetOrSaysChecksAreOff) {
    struct Case {
        const char* feed;
        std::string tip;
    } cases[] = {
        {"", Updater::checksOffText},
        {"https://updates.example.org/appcast.xml", "Check updates.example.org for a newer Stagewarden"}};
    for (const auto& c : cases) {
        QSettings().setValue(Updater::feedKey, QString::fromUtf8(c.feed));
        app = newApp();
        app->showPanel();
        auto* updates = inPanel<QAbstractButton>(QStringLiteral("Updates"));
        ASSERT_NE(updates, nullptr);
        EXPECT_EQ(updates->toolTip().toStdString(), c.tip) << c.feed;
        app.reset();
    }
    QSettings().remove(Updater::feedKey);
}

TEST_F(Tray, UsbMapKeepsItsLinesAcrossRefreshes) {
    start();
    app->openWindow("usbmap");
    ASSERT_TRUE(waitFor([&] { return app->usbMap() && app->usbMap()->isVisible(); }, 5000));
    auto lines = [&] {
        std::vector<QPointer<QWidget>> found;
        for (auto* w : app->usbMap()->findChildren<QWidget*>())
            if (w->objectName() == QLatin1String("device") || w->objectName() == QLatin1String("slowed"))
                found.emplace_back(w);
        return found;
    };
    auto* everything = app->usbMap()->findChild<QAbstractButton*>(QStringLiteral("Everything"));
    ASSERT_NE(everything, nullptr);
    everything->click();
    ASSERT_TRUE(waitFor([&] { return lines().size() >= 3; }, 15000)) << "the map shows no devices";
    const auto before = lines();
    ASSERT_TRUE(refreshes(2));
    for (const auto& line : before) EXPECT_FALSE(line.isNull()) << "a line was built again";
    EXPECT_EQ(lines().size(), before.size());
}

TEST_F(Tray, HugeDeviceNameIsShownElided) {
    start();
    openPanel();
    const std::string huge(5 * 1024 * 1024, 'x');
    appendLog(agentLine(wallNow(), "LEAVE", {"Rack " + huge, "0x1", "bus1", "0001:0001", "0x9"}));
    ASSERT_TRUE(waitFor(
        [&] {
            for (const auto& item : app->model().timeline())
                if (item.text.size() > huge.size()) return true;
            return false;
        },
        20000))
        << "the long line was not imported";
    // The panel has followed the refresh that brought it.
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(refreshes(1, 60000));
    for (auto* block : app->panel()->findChildren<TextBlock*>()) {
        EXPECT_LE(block->text().size(), TextBlock::maxChars);
        EXPECT_LE(block->toolTip().size(), TextBlock::maxTipChars);
    }
    EXPECT_TRUE(panelShown());
    std::cerr << "refresh with a 5 MB name: " << clock.elapsed() << " ms\n";
}

TEST(TextBlock, LongTextsAreShortenedBeforeLayoutAndNeverCut) {
    TextBlock oneLine(Style::Text::body);
    oneLine.setText(std::string(5 * 1024 * 1024, 'y'));
    EXPECT_EQ(oneLine.text().size(), TextBlock::maxChars);
    EXPECT_TRUE(oneLine.text().endsWith(QChar(0x2026)));
    EXPECT_TRUE(oneLine.elided());
    EXPECT_LE(oneLine.toolTip().size(), TextBlock::maxTipChars);

    // A wrapped word wider than its line breaks inside and takes the lines it needs.
    TextBlock wrapped(Style::Text::caption, Style::secondary(), QFont::Normal, TextBlock::Fit::wrap);
    wrapped.setText(std::string(300, 'z'));
    const int oneLineHeight = wrapped.heightForWidth(100000);
    EXPECT_GT(wrapped.heightForWidth(200), 3 * oneLineHeight);
    // At most six lines when asked, the rest in the tooltip.
    wrapped.resize(20, 200);
    wrapped.setMaxLines(6);
    EXPECT_LE(wrapped.heightForWidth(20), 7 * oneLineHeight);
    EXPECT_TRUE(wrapped.elided());
    EXPECT_FALSE(wrapped.toolTip().isEmpty());
}

// A card whose headline wraps, given more height than its lines need (as a scroll area that fills its
// window gives it): its lines stay together, the room is left below them.
TEST(CardRow, WrappedHeadlineLeavesNoEmptyLineAboveTheDetail) {
    const Card card{"USB speed", Card::Level::warn, "Portable SSD T7 is held back to 480 Mbps on bus 4",
                    "It is a USB 3.2 device behind a USB 2 hub."};
    CardRow row(card);
    row.setFixedWidth(300);
    const int needed = row.heightForWidth(300);
    row.resize(300, needed + 60);
    row.layout()->activate();
    TextBlock* headline = nullptr;
    TextBlock* detail = nullptr;
    for (auto* block : row.findChildren<TextBlock*>()) {
        if (block->text() == QString::fromStdString(card.headline)) headline = block;
        if (block->text() == QString::fromStdString(card.detail)) detail = block;
    }
    ASSERT_TRUE(headline && detail);
    const int oneLine = headline->heightForWidth(100000);
    ASSERT_GE(headline->heightForWidth(headline->width()), 2 * oneLine) << "the headline does not wrap";
    EXPECT_EQ(headline->height(), headline->heightForWidth(headline->width()));
    EXPECT_EQ(detail->y() - (headline->y() + headline->height()),
              row.layout()->itemAt(1)->layout()->spacing())
        << "the space between the headline's last line and the detail";
}

// The lines show in the order given, whichever lines came, went or moved, and a line still shown keeps
// its widget.
TEST(TimelineList, ShowsTheLinesInTheirNewOrderAndKeepsTheirWidgets) {
    auto line = [](const std::string& text) {
        return TimelineItem{1000, TimelineItem::Level::info, text, {}};
    };
    TimelineList list(true);
    // The lines' texts in their layout's order.
    auto shown = [&] {
        std::vector<std::pair<int, std::string>> lines;
        for (auto* block : list.findChildren<TextBlock*>()) {
            QWidget* row = block->parentWidget();
            if (block->text().size() == 1)
                lines.emplace_back(row->parentWidget()->layout()->indexOf(row), block->text().toStdString());
        }
        std::sort(lines.begin(), lines.end());
        std::string order;
        for (const auto& [at, text] : lines) order += text;
        return order;
    };
    auto widgetOf = [&](const std::string& text) -> QWidget* {
        for (auto* block : list.findChildren<TextBlock*>())
            if (block->text() == QString::fromStdString(text)) return block;
        return nullptr;
    };
    list.setItems({line("a"), line("b"), line("c")});
    ASSERT_EQ(shown(), "abc");
    QPointer<QWidget> b = widgetOf("b");
    for (const std::string order : {"dab", "dba", "bxyd", "b", "", "ef"}) {
        std::vector<TimelineItem> items;
        for (char c : order) items.push_back(line(std::string(1, c)));
        list.setItems(items);
        EXPECT_EQ(shown(), order);
    }
    b = nullptr;
    list.setItems({line("b"), line("e")});
    b = widgetOf("b");
    list.setItems({line("a"), line("e"), line("b")});
    EXPECT_EQ(shown(), "aeb");
    EXPECT_EQ(widgetOf("b"), b.data()) << "a line still shown was built again";
}

TEST(PanelPlacement, NextToTheIconOnTheTraysEdgeAndInsideTheArea) {
    const QRect screen(0, 0, 1280, 800);
    const QSize panel(400, 600);
    struct Case {
        const char* name;
        QRect icon, area;
        QSize wanted;
        QRect expected;
    } cases[] = {
        {"top right", {1200, 4, 24, 24}, {0, 32, 1280, 768}, panel, {880, 32, 400, 600}},
        {"bottom left", {10, 772, 24, 24}, {0, 0, 1280, 768}, panel, {0, 168, 400, 600}},
        {"left edge", {2, 400, 24, 24}, {32, 0, 1248, 800}, panel, {32, 111, 400, 600}},
        {"right edge", {1254, 400, 24, 24}, {0, 0, 1248, 800}, panel, {848, 111, 400, 600}},
        {"taller than the screen", {1200, 4, 24, 24}, {0, 32, 1280, 768}, {400, 900}, {880, 32, 400, 768}},
        {"small area", {600, 4, 24, 24}, {0, 60, 1280, 480}, {400, 815}, {411, 60, 400, 480}},
        {"last pixels of a top bar", {1257, 5, 22, 22}, {0, 32, 1280, 768}, panel, {880, 32, 400, 600}},
        {"last pixels of a bottom bar", {1257, 773, 22, 22}, {0, 0, 1280, 768}, panel, {880, 168, 400, 600}},
    };
    for (const auto& c : cases) EXPECT_EQ(placePanel(c.icon, screen, c.area, c.wanted), c.expected) << c.name;
}

// xfce4-panel along the top of the screen, a solid grey with its tray at the right end, on a session bus of
// its own from which xfconfd reads the panel's settings in the test's home.
constexpr int xfceHeight = 32;
const QColor xfceGrey(51, 51, 51);

void writeXfcePanelSettings() {
    writeFile(session->home() / ".config/xfce4/xfconf/xfce-perchannel-xml/xfce4-panel.xml",
              R"(<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value=")" +
                  std::to_string(xfceHeight) + R"("/>
      <property name="background-style" type="uint" value="1"/>
      <property name="background-rgba" type="array">
        <value type="double" value="0.2"/><value type="double" value="0.2"/>
        <value type="double" value="0.2"/><value type="double" value="1"/>
      </property>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
        <value type="int" value="2"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="separator">
      <property name="expand" type="bool" value="true"/>
      <property name="style" type="uint" value="0"/>
    </property>
    <property name="plugin-2" type="string" value="systray"/>
  </property>
</channel>
)");
}

class XfcePanel {
  public:
    XfcePanel()
        : bus(nextFolder(), PrivateBus::Options{.systemServices = true, .runThrough = {}, .env = {}}) {
        writeXfcePanelSettings();
        start();
        // There is no window manager to keep the screen's work area: the test sets it as one would.
        setWorkArea(QRect(0, xfceHeight, screenWidth, screenHeight - xfceHeight));
    }
    void start() {
        panel.emplace("xfce4-panel", std::vector<std::string>{"--disable-wm-check"},
                      std::map<std::string, std::string>{{"DISPLAY", session->display},
                                                         {"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
    }
    ~XfcePanel() {
        panel.reset();
        setWorkArea(QRect(0, 0, screenWidth, screenHeight));
    }

    // Where the icon is on the bar, once the bar shows it.
    QRect icon() const {
        const QImage shot =
            QGuiApplication::primaryScreen()->grabWindow(0, 0, 0, screenWidth, xfceHeight).toImage();
        return standingOut(shot, QRect(0, 0, screenWidth, xfceHeight), xfceGrey);
    }

    // A folder of its own for each panel's bus, inside the session's.
    static fs::path nextFolder() {
        static int made = 0;
        return session->dir / ("xfce-" + std::to_string(++made));
    }

    PrivateBus bus;
    std::optional<ChildProcess> panel;
};

TEST_F(Tray, XfcePanelsStatusNotifierTrayOpensThePanelAtTheIconFromAClickAndFromTheMenu) {
    if (onPath("xfce4-panel").empty())
        GTEST_SKIP() << "xfce4-panel is not installed (scripts/install-deps installs it)";
    XfcePanel xfce;
    ASSERT_FALSE(xfce.bus.address().empty()) << "the panel's session bus did not start";
    // The application's session bus is the panel's.
    ScopedEnv useBus("DBUS_SESSION_BUS_ADDRESS", xfce.bus.address());
    const QRect screen(0, 0, screenWidth, screenHeight);
    QRect icon;
    auto startOnTheBar = [&] {
        app = newApp();
        app->start();
        ASSERT_TRUE(waitFor([&] { return app->onStatusHost(); }, 30000))
            << "xfce4-panel's tray did not take the StatusNotifierItem in";
        ASSERT_TRUE(waitFor(
            [&] {
                icon = xfce.icon();
                return icon.isValid() && icon.width() <= 48 && icon.x() > screenWidth / 2;
            },
            15000))
            << "no icon at the right end of the bar";
    };
    startOnTheBar();
    // The X tray's icon, made while no watcher ran, goes once the host's arrival has been handled.
    EXPECT_TRUE(waitFor([&] { return !app->icon().isVisible(); }, 5000))
        << "the X tray's icon is shown beside the item";

    // A click: the host says where it was on the screen.
    openPanel(icon.center());
    EXPECT_TRUE(hangsFromTheIcon(app->panel()->frameGeometry(), icon, screen, xfceHeight - 1));
    // Kept in the build folder for people to look at, the bar with it.
    waitFor([&] { return refreshes(1); }, 8000);
    const QRect shot = app->panel()->frameGeometry().united(QRect(icon.x(), 0, 1, 1)).adjusted(-40, 0, 0, 0);
    QGuiApplication::primaryScreen()
        ->grabWindow(0, shot.x(), 0, screenWidth - shot.x(), shot.bottom() + 1)
        .save(QString::fromStdString((buildFolder / "tray-xfce.png").string()));
    app->panel()->hide();

    // The host's own menu, from an application that has not yet been told where its icon is: its
    // "Open Stagewarden" puts the panel at the icon, not at the pointer or the menu.
    app.reset();
    startOnTheBar();
    // The menu is light on the dark bar and desktop; its first entry is at its top.
    const int column = icon.center().x() - 40;
    std::optional<int> menuTop;
    auto findMenu = [&] {
        const QImage shot = QGuiApplication::primaryScreen()->grabWindow(0, 0, 0, screenWidth, 200).toImage();
        return (menuTop = lightFrom(shot, column)).has_value();
    };
    xdotool({"mousemove", "200", "500"});
    for (int attempt = 0; attempt < 3 && !panelShown(); ++attempt) {
        click(icon.center(), "3");
        if (!waitFor(findMenu, 5000)) continue;
        click(QPoint(column, *menuTop + 12));
        waitFor([&] { return panelShown(); }, 5000);
    }
    ASSERT_TRUE(panelShown()) << "the menu's Open Stagewarden showed no panel"
                              << (menuTop ? "" : " (no menu came)");
    EXPECT_TRUE(hangsFromTheIcon(app->panel()->frameGeometry(), icon, screen, xfceHeight - 1));
    app->panel()->hide();

    // A host that shows no menu of its own asks the item for one at the click's place on the screen (the
    // answer is not awaited: the application answers from this process's event loop).
    QMenu* menu = app->menu();
    ASSERT_NE(menu, nullptr);
    const auto asked = runProcess(
        onPath("dbus-send"),
        {"--bus=" + xfce.bus.address(), "--type=method_call", "--dest=" + app->statusItem()->service(),
         "/StatusNotifierItem", "org.kde.StatusNotifierItem.ContextMenu",
         "int32:" + std::to_string(icon.center().x()), "int32:" + std::to_string(icon.center().y())});
    ASSERT_EQ(asked.status, 0) << asked.err;
    ASSERT_TRUE(waitFor([&] { return menu->isVisible(); }, 5000)) << "no menu at the host's request";
    EXPECT_TRUE(screen.contains(menu->frameGeometry()));
    EXPECT_LE(std::abs(menu->frameGeometry().right() - icon.center().x()), 48);
    EXPECT_LE(std::abs(menu->frameGeometry().top() - icon.bottom()), 24);
    menu->hide();

    // The panel restarting: meanwhile the icon waits in the X tray, then the new host shows the item.
    xfce.panel.reset();
    ASSERT_TRUE(waitFor([&] { return !app->onStatusHost(); }, 10000)) << "the item still counts as shown";
    xfce.start();
    ASSERT_TRUE(waitFor([&] { return app->onStatusHost() && !app->icon().isVisible(); }, 30000))
        << "the restarted tray did not take the item in";
    EXPECT_TRUE(waitFor([&] { return xfce.icon().isValid(); }, 15000)) << "no icon on the restarted bar";
}

TEST_F(Tray, XfcePanelsXEmbedTrayOpensThePanelAtTheIcon) {
    if (onPath("xfce4-panel").empty())
        GTEST_SKIP() << "xfce4-panel is not installed (scripts/install-deps installs it)";
    XfcePanel xfce;
    // The application reaches no session bus: its icon is Qt's, docked in the panel's X tray.
    app = newApp();
    app->start();
    ASSERT_FALSE(app->onStatusHost());
    ASSERT_TRUE(docked()) << "the icon did not dock in xfce4-panel's tray";
    openPanel();
    EXPECT_TRUE(hangsFromTheIcon(app->panel()->frameGeometry(), app->icon().geometry(),
                                 QRect(0, 0, screenWidth, screenHeight), xfceHeight - 1));
}

// The environment the tray program runs in as its own process: this test's home, zone, display and
// studio, Qt's platform chosen by the display, and `bus` as the session bus.
std::map<std::string, std::string> programEnvironment(const std::string& bus) {
    std::map<std::string, std::string> env;
    for (const char* name :
         {"HOME", "TZ", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR", "PATH", "DISPLAY", "ROOMTRACE_SIM"})
        env[name] = std::getenv(name) ? std::getenv(name) : "";
    env["QT_QPA_PLATFORM"] = "";
    env["DBUS_SESSION_BUS_ADDRESS"] = bus;
    return env;
}

// The program at scale 2 under xfce4-panel's StatusNotifierItem tray: the host says where the click was in
// the X server's pixels, the panel (a window of another process, found on the X server) hangs from the icon.
TEST_F(Tray, ProgramAtScaleTwoOpensThePanelAtTheIconOfXfcePanelsTray) {
    if (onPath("xfce4-panel").empty())
        GTEST_SKIP() << "xfce4-panel is not installed (scripts/install-deps installs it)";
    XfcePanel xfce;
    ASSERT_FALSE(xfce.bus.address().empty()) << "the panel's session bus did not start";
    TempDir dir;
    const std::string err = (dir / "err").string();
    std::map<std::string, std::string> env = programEnvironment(xfce.bus.address());
    env["QT_SCALE_FACTOR"] = "2";
    ChildProcess program("/bin/sh", {"-c", "exec \"$0\" 2>\"$1\"", bundleProgram("Stagewarden"), err}, env);
    QRect icon;
    ASSERT_TRUE(waitFor(
        [&] {
            icon = xfce.icon();
            return icon.isValid() && icon.width() <= 48 && icon.x() > screenWidth / 2;
        },
        30000))
        << "no icon at the right end of the bar; " << readFile(err);
    auto panel = [&] {
        return shellGeometry(
            runProcess(onPath("xdotool"),
                       {"search", "--onlyvisible", "--name", "^Stagewarden$", "getwindowgeometry", "--shell"},
                       {{"DISPLAY", session->display}}));
    };
    std::optional<QRect> shown;
    for (int attempt = 0; attempt < 3 && !shown; ++attempt) {
        click(icon.center());
        waitFor([&] { return (shown = panel()).has_value(); }, 5000);
    }
    ASSERT_TRUE(shown) << "no panel after a click on the icon; " << readFile(err);
    EXPECT_EQ(shown->width(), 800) << "the panel is not drawn at scale 2";
    EXPECT_TRUE(hangsFromTheIcon(*shown, icon, QRect(0, 0, screenWidth, screenHeight), xfceHeight - 1));
}

// The program on a session bus whose tray watcher restarts twenty times: only the program's own item ever
// registers (an icon of Qt's made while a watcher runs registers a second one, and says so on error
// output when the watcher goes).
TEST_F(Tray, ProgramRegistersOneItemOverTwentyWatcherRestarts) {
    TempDir dir;
    PrivateBus bus(dir / "bus");
    ASSERT_FALSE(bus.address().empty()) << "the session bus did not start";
    std::optional<ChildProcess> watcher;
    std::set<std::string> senders;
    std::string heard;
    auto take = [&](const std::string& line) {
        heard += line + "\n";
        if (line.rfind("REGISTER ", 0) != 0) return false;
        senders.insert(line.substr(line.rfind(' ') + 1));
        return true;
    };
    // Reads the watcher's lines until an item registers; `quiet` more reads whatever else comes until it
    // has been silent that long.
    auto registered = [&](std::chrono::milliseconds quiet) {
        bool any = false;
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!any && std::chrono::steady_clock::now() < deadline)
            if (auto line = watcher->readLine(std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())))
                any = take(*line);
            else
                break;
        while (auto line = watcher->readLine(quiet)) take(*line);
        return any;
    };
    auto startWatcher = [&] {
        watcher.reset();
        watcher.emplace(supportProgram("fake-bus-service"),
                        std::vector<std::string>{bus.address(), "watcher"});
        return watcher->readLine(10s) == std::optional<std::string>("READY");
    };
    ASSERT_TRUE(startWatcher());
    const std::string err = (dir / "err").string();
    const std::map<std::string, std::string> env = programEnvironment(bus.address());
    ChildProcess program("/bin/sh", {"-c", "exec \"$0\" 2>\"$1\"", bundleProgram("Stagewarden"), err}, env);
    ASSERT_TRUE(registered(0ms)) << "the item never registered; " << readFile(err);
    // What it offers hosts besides the pictures: its scalable form by name, where that is, and the text a
    // screen reader says.
    const std::string first = heard.substr(heard.find("REGISTER ") + 9);
    const std::string service = first.substr(0, first.find(' '));
    auto property = [&](const std::string& name) {
        const auto got = runProcess(
            onPath("dbus-send"),
            {"--bus=" + bus.address(), "--print-reply=literal", "--dest=" + service, "/StatusNotifierItem",
             "org.freedesktop.DBus.Properties.Get", "string:org.kde.StatusNotifierItem", "string:" + name});
        std::string value = got.out;
        value.erase(0, value.find_first_not_of(" \n"));
        value.erase(value.find_last_not_of(" \n") + 1);
        if (value.rfind("variant", 0) != 0) return value;
        const auto from = value.find_first_not_of(' ', 7);
        return from == std::string::npos ? std::string() : value.substr(from);
    };
    const std::string iconName = property("IconName"), themePath = property("IconThemePath");
    EXPECT_TRUE(iconName.rfind("stagewarden-", 0) == 0 && iconName.find("-symbolic") != std::string::npos)
        << iconName;
    EXPECT_TRUE(fs::exists(fs::path(themePath) / (iconName + ".svg"))) << themePath << " " << iconName;
    EXPECT_TRUE(fs::exists(fs::path(themePath) / "hicolor/scalable/status" / (iconName + ".svg")))
        << themePath;
    EXPECT_EQ(property("IconAccessibleDesc").rfind("Stagewarden", 0), 0u) << property("IconAccessibleDesc");
    for (int restart = 1; restart <= 20; ++restart) {
        ASSERT_TRUE(startWatcher()) << "restart " << restart;
        ASSERT_TRUE(registered(restart == 20 ? 2000ms : 200ms))
            << "no item after restart " << restart << "; " << readFile(err);
    }
    EXPECT_EQ(senders.size(), 1u) << "items registered from more than one connection:\n" << heard;
    EXPECT_TRUE(program.running());
    const std::string said = readFile(err);
    EXPECT_EQ(said.find("D-Bus"), std::string::npos) << said;
    EXPECT_EQ(said.find("QDBus"), std::string::npos) << said;
}

// A program run as the user runs it: without a tray host it says so and keeps running.
TEST_F(Tray, ProgramWithoutATrayHostSaysSoAndKeepsRunning) {
    TempDir dir;
    const std::string err = (dir / "err").string();
    std::map<std::string, std::string> env;
    for (const char* name : {"HOME", "TZ", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS",
                             "PATH", "DISPLAY", "ROOMTRACE_SIM"})
        env[name] = std::getenv(name) ? std::getenv(name) : "";
    env["QT_QPA_PLATFORM"] = "";
    ChildProcess program("/bin/sh", {"-c", "exec \"$0\" 2>\"$1\"", bundleProgram("Stagewarden"), err}, env);
    EXPECT_TRUE(waitFor(
        [&] { return readFile(err).find("Stagewarden: no system tray is running") != std::string::npos; },
        15000))
        << readFile(err);
    EXPECT_TRUE(program.running());
}

}  // namespace
}  // namespace roomtrace::test

// The private X server and home come first: the application object binds to the display for the life of
// the process.
int main(int argc, char** argv) {
    using namespace roomtrace::test;
    ::testing::InitGoogleTest(&argc, argv);
    if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();

    Session here;
    session = &here;
    for (const char* tool : {"Xvfb", "trayer", "xdotool"})
        if (onPath(tool).empty()) here.missing = tool;
    if (here.missing.empty()) {
        here.server.emplace("Xvfb", std::vector<std::string>{"-displayfd", "1", "-screen", "0",
                                                             std::to_string(screenWidth) + "x" +
                                                                 std::to_string(screenHeight) + "x24",
                                                             "-nolisten", "tcp"});
        if (auto number = here.server->readLine(10s)) here.display = ":" + *number;
    }
    const fs::path home = here.home();
    fs::create_directories(home / "Library/Logs/Stagewarden");
    fs::create_directories(here.dir / "runtime");
    fs::create_directories(here.dir / "bin");
    ::chmod((here.dir / "runtime").c_str(), 0700);
    // The welcome window has been seen through once; saved incidents open nothing.
    writeFile(home / ".config/Fernwick/Stagewarden.conf", "[General]\nsetupDone=true\n");
    writeFile(here.dir / "bin/xdg-open", "#!/bin/sh\nexit 0\n");
    ::chmod((here.dir / "bin/xdg-open").c_str(), 0755);
    writeFile(here.log(),
              agentLine(wallNow() - 60, "START", {"pid 77", "power-events on", "midi on, 0 objects"}));
    writeStudio(here.dir / "studio.json");
    const std::map<std::string, std::string> env = {
        {"HOME", home.string()},
        {"TZ", "Europe/Berlin"},
        {"XDG_CONFIG_HOME", (home / ".config").string()},
        {"XDG_RUNTIME_DIR", (here.dir / "runtime").string()},
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (here.dir / "no-bus").string()},
        {"PATH", (here.dir / "bin").string() + ":" + std::getenv("PATH")},
        {"DISPLAY", here.display},
        {"QT_QPA_PLATFORM", here.display.empty() ? "offscreen" : "xcb"},
        {"ROOMTRACE_SIM", (here.dir / "studio.json").string()}};
    for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);

    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    QCoreApplication::setOrganizationName(QStringLiteral("Fernwick"));
    QCoreApplication::setApplicationName(QStringLiteral("Stagewarden"));
    const int status = RUN_ALL_TESTS();
    session = nullptr;
    return status;
}
