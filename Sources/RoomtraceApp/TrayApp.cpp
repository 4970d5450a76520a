#include "TrayApp.hpp"

#include <QAbstractNativeEventFilter>
#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QVBoxLayout>
#include <cstdlib>
#include <cstring>
#include <iostream>

#ifdef ROOMTRACE_HAVE_XCB
#include <xcb/xcb.h>
#endif

#include "IncidentReport.hpp"
#include "Platform/Platform.hpp"
#include "Views/MenuBarMark.hpp"
#include "Views/PanelView.hpp"
#include "Views/PanelWindow.hpp"
#include "Views/Style.hpp"
#include "Views/USBMapView.hpp"
#include "Views/UpdateBox.hpp"
#include "Views/WelcomeView.hpp"

#ifndef STAGEWARDEN_VERSION
#define STAGEWARDEN_VERSION "0.0.0"
#endif

namespace roomtrace {

namespace {

std::string feedAddress() { return QSettings().value(Updater::feedKey).toString().toStdString(); }

// A window that tells the model when it is shown and hidden.
class HostWindow : public QWidget {
  public:
    HostWindow(std::function<void(bool)> shown, Qt::WindowFlags flags)
        : QWidget(nullptr, flags), shown_(std::move(shown)) {
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSizeConstraint(QLayout::SetFixedSize);
        Style::applyPalette(this);
    }

  protected:
    void showEvent(QShowEvent* event) override {
        QWidget::showEvent(event);
        if (shown_) shown_(true);
    }
    void hideEvent(QHideEvent* event) override {
        QWidget::hideEvent(event);
        if (shown_) shown_(false);
    }

  private:
    std::function<void(bool)> shown_;
};

// The sizes tray hosts ask for, each drawn on its own square canvas.
std::vector<TrayPixmap> trayPixmaps(const QIcon& icon) {
    std::vector<TrayPixmap> pixmaps;
    for (int size : {16, 22, 24, 32, 48}) {
        QImage square(size, size, QImage::Format_ARGB32);
        square.fill(Qt::transparent);
        const QPixmap drawn = icon.pixmap(QSize(size, size), 1.0);
        QPainter painter(&square);
        painter.drawPixmap((size - drawn.width()) / 2, (size - drawn.height()) / 2, drawn);
        painter.end();
        TrayPixmap pixmap{size, size, {}};
        pixmap.argb.reserve(std::size_t(size) * size * 4);
        for (int y = 0; y < size; ++y)
            for (int x = 0; x < size; ++x) {
                const QRgb px = square.pixel(x, y);
                pixmap.argb.insert(pixmap.argb.end(), {std::uint8_t(qAlpha(px)), std::uint8_t(qRed(px)),
                                                       std::uint8_t(qGreen(px)), std::uint8_t(qBlue(px))});
            }
        pixmaps.push_back(std::move(pixmap));
    }
    return pixmaps;
}

bool underWayland() {
    const char* display = std::getenv("WAYLAND_DISPLAY");
    return display && *display;
}

// Under Xwayland, GNOME Shell and KDE Plasma keep an X popup from clicks on their own surfaces and from
// the keyboard: there the panel is a window they manage, which closes when it loses the keyboard.
PanelWindow::Transience panelTransience() {
    if (QGuiApplication::platformName() != QLatin1String("xcb") || !underWayland())
        return PanelWindow::Transience::popup;
    const QString desktops = QString::fromLocal8Bit(qgetenv("XDG_CURRENT_DESKTOP"));
    for (const QString& desktop : desktops.split(':'))
        if (desktop.compare(QLatin1String("GNOME"), Qt::CaseInsensitive) == 0 ||
            desktop.compare(QLatin1String("KDE"), Qt::CaseInsensitive) == 0)
            return PanelWindow::Transience::managed;
    return PanelWindow::Transience::popup;
}

#ifdef ROOMTRACE_HAVE_XCB
xcb_atom_t atomNamed(xcb_connection_t* c, const char* name) {
    xcb_intern_atom_reply_t* reply =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr);
    const xcb_atom_t value = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return value;
}

xcb_connection_t* xConnection() {
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? x11->connection() : nullptr;
}

// Hears the desktop name the window that has the keyboard (_NET_ACTIVE_WINDOW on the root window, whose
// property changes Qt already selects) and hands on its id, 0 for none. A window manager may name none for
// a moment while it moves the keyboard from one window to another (openbox does when it hears of the old
// window's loss before the new one's gain): none counts once it has held for a while.
class ActiveWindowWatch : public QAbstractNativeEventFilter {
  public:
    static constexpr int noneHoldsMs = 300;

    explicit ActiveWindowWatch(std::function<void(WId)> changed) : changed_(std::move(changed)) {
        xcb_connection_t* c = xConnection();
        if (!c) return;
        root_ = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
        active_ = atomNamed(c, "_NET_ACTIVE_WINDOW");
        if (active_ != XCB_ATOM_NONE) last_ = current(c);
        noneHeld_.setSingleShot(true);
        noneHeld_.setInterval(noneHoldsMs);
        QObject::connect(&noneHeld_, &QTimer::timeout, [this] {
            xcb_connection_t* c = xConnection();
            if (!c || current(c) != 0 || last_ == 0) return;
            last_ = 0;
            changed_(0);
        });
    }

    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
        if (active_ == XCB_ATOM_NONE || type != "xcb_generic_event_t") return false;
        auto* event = static_cast<xcb_generic_event_t*>(message);
        if ((event->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return false;
        auto* notify = reinterpret_cast<xcb_property_notify_event_t*>(event);
        if (notify->window != root_ || notify->atom != active_) return false;
        // What the property holds now: a change it announced earlier may be outdated, and a desktop may
        // write the same window again.
        const WId window = current(xConnection());
        if (window == 0) {
            if (last_ != 0 && !noneHeld_.isActive()) noneHeld_.start();
            return false;
        }
        noneHeld_.stop();
        if (window == last_) return false;
        last_ = window;
        changed_(window);
        return false;
    }

  private:
    WId current(xcb_connection_t* c) const {
        xcb_get_property_reply_t* reply =
            xcb_get_property_reply(c, xcb_get_property(c, 0, root_, active_, XCB_ATOM_WINDOW, 0, 1), nullptr);
        WId window = 0;
        if (reply && xcb_get_property_value_length(reply) >= 4)
            window = *static_cast<const xcb_window_t*>(xcb_get_property_value(reply));
        std::free(reply);
        return window;
    }

    std::function<void(WId)> changed_;
    QTimer noneHeld_;
    WId last_ = 0;
    xcb_window_t root_ = XCB_WINDOW_NONE;
    xcb_atom_t active_ = XCB_ATOM_NONE;
};
#endif

// Names the window as the one the activation `token` was made for (_NET_STARTUP_ID), before it is
// mapped, so that the desktop lets it take the keyboard as it would a window the user asked for.
void markActivation(QWidget& window, const std::string& token) {
#ifdef ROOMTRACE_HAVE_XCB
    xcb_connection_t* c = xConnection();
    if (!c || token.empty()) return;
    const xcb_atom_t startupId = atomNamed(c, "_NET_STARTUP_ID"), utf8 = atomNamed(c, "UTF8_STRING");
    if (startupId == XCB_ATOM_NONE || utf8 == XCB_ATOM_NONE) return;
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, xcb_window_t(window.winId()), startupId, utf8, 8,
                        uint32_t(token.size()), token.data());
    xcb_flush(c);
#else
    (void)window;
    (void)token;
#endif
}

// Keeps the window out of task bars and pagers (_NET_WM_STATE_SKIP_TASKBAR, _SKIP_PAGER), which list a
// utility window that has no parent. Set while it is unmapped, as the window manager reads it on the
// map and drops it when the window is withdrawn; Qt keeps what it finds there when it adds its own.
void keepOffTaskBar(QWidget& window) {
#ifdef ROOMTRACE_HAVE_XCB
    xcb_connection_t* c = xConnection();
    if (!c) return;
    const xcb_atom_t state = atomNamed(c, "_NET_WM_STATE");
    const xcb_atom_t skip[] = {atomNamed(c, "_NET_WM_STATE_SKIP_TASKBAR"),
                               atomNamed(c, "_NET_WM_STATE_SKIP_PAGER")};
    if (state == XCB_ATOM_NONE || skip[0] == XCB_ATOM_NONE || skip[1] == XCB_ATOM_NONE) return;
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, xcb_window_t(window.winId()), state, XCB_ATOM_ATOM, 32, 2,
                        skip);
    xcb_flush(c);
#else
    (void)window;
#endif
}

// Asks the window manager to give the just mapped window the keyboard as the desktop's own tray would
// (_NET_ACTIVE_WINDOW from a pager or tray): the panel opens because the user clicked the icon or its
// menu, which are the desktop's, so no input of this program's tells the desktop it was asked for, and
// not every host hands over an activation token.
void activateAsTray(QWidget& window) {
#ifdef ROOMTRACE_HAVE_XCB
    xcb_connection_t* c = xConnection();
    if (!c) return;
    const xcb_atom_t active = atomNamed(c, "_NET_ACTIVE_WINDOW");
    if (active == XCB_ATOM_NONE) return;
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = xcb_window_t(window.winId());
    message.type = active;
    message.data.data32[0] = 2;  // the request comes from a pager or tray
    message.data.data32[1] = XCB_CURRENT_TIME;
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    xcb_send_event(c, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                   reinterpret_cast<const char*>(&message));
    xcb_flush(c);
#else
    (void)window;
#endif
}

// Under Xwayland Qt takes no grab for a popup, so the keys the compositor hands Xwayland while the panel
// is open (sway gives them to a new override-redirect window) would go to whichever X window had the
// focus. The window is mapped at once, without a window manager, so the grab finds it viewable; the
// server drops it when the panel is hidden. Says whether the grab was taken.
bool grabKeyboardForPopup(QWidget& window) {
#ifdef ROOMTRACE_HAVE_XCB
    xcb_connection_t* c = xConnection();
    if (!c) return true;
    xcb_grab_keyboard_reply_t* reply =
        xcb_grab_keyboard_reply(c,
                                xcb_grab_keyboard(c, 1, xcb_window_t(window.winId()), XCB_CURRENT_TIME,
                                                  XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
                                nullptr);
    const bool taken = !reply || reply->status == XCB_GRAB_STATUS_SUCCESS;
    std::free(reply);
    return taken;
#else
    (void)window;
    return true;
#endif
}

}  // namespace

StatusNotifierItem::Handlers TrayApp::itemHandlers() {
    StatusNotifierItem::Handlers handlers;
    handlers.activate = [this](int x, int y) { hostClicked(x, y); };
    handlers.contextMenu = [this](int x, int y) { hostAskedForMenu(x, y); };
    handlers.menuAboutToShow = [this] {
        // The host opens the menu where the click on the icon was.
        if (auto onBar = pointerOnBar()) hostIcon_ = *onBar;
    };
    handlers.menuChosen = [this](int id) {
        if (id >= 1 && std::size_t(id) <= menuActions_.size() && menuActions_[id - 1])
            menuActions_[id - 1]->trigger();
    };
    // KDE's tray hands one over before the click or menu entry it is for.
    handlers.activationToken = [this](const std::string& token) { activationToken_ = token; };
    return handlers;
}

TrayApp::TrayApp(AppLayout layout, PlatformServices platform, QIcon appIcon, QObject* parent)
    : QObject(parent),
      layout_(std::move(layout)),
      platform_(std::move(platform)),
      appIcon_(std::move(appIcon)),
      model_(Model::Config::standard(layout_, platform_)),
      registration_([platform = platform_, agent = layout_.agent] { return platform.loginItems(agent); },
                    layout_.ownerStudio),
      updater_(*platform_.eventLoop(), platform_.updateFeed(), feedAddress(), STAGEWARDEN_VERSION,
               layout_.ownerStudio),
      menu_(buildMenu()),
      tray_(*platform_.eventLoop(), menu_.get(), itemHandlers(), [this] { togglePanel(); }),
      wayland_(underWayland()) {
    connect(&model_, &Model::statusChanged, this, &TrayApp::updateIcon);
    // A screen that changes size or goes away moves the open panel back inside.
    auto watch = [this](QScreen* screen) {
        connect(screen, &QScreen::availableGeometryChanged, this, &TrayApp::placePanel);
        connect(screen, &QScreen::geometryChanged, this, &TrayApp::placePanel);
    };
    for (QScreen* screen : QGuiApplication::screens()) watch(screen);
    connect(qApp, &QGuiApplication::screenAdded, this, watch);
    // Once Qt has moved the windows off the screen that went: queued behind that.
    connect(qApp, &QGuiApplication::screenRemoved, this,
            [this] { QMetaObject::invokeMethod(this, &TrayApp::placePanel, Qt::QueuedConnection); });
    connect(&tray_, &TrayIcon::messageClicked, this, [this] {
        if (!offeredLink_.empty()) UpdateBox::openWebLink(offeredLink_);
    });
    connect(&updater_, &Updater::checked, this, &TrayApp::showUpdate);
    updateIcon();
}

TrayApp::~TrayApp() = default;

// The panel's actions on the icon's own menu, for tray hosts that show only a menu.
std::unique_ptr<QMenu> TrayApp::buildMenu() {
    auto menu = std::make_unique<QMenu>();
    menu->setObjectName(QStringLiteral("trayMenu"));
    menu->addAction(QStringLiteral("Open Stagewarden"), this, &TrayApp::showPanel);
    menu->addAction(QStringLiteral("USB Map"), this, [this] { openWindow("usbmap"); });
    QMenu* broke = menu->addMenu(QStringLiteral("It Broke"));
    for (const auto& kind : IncidentReport::kinds) {
        std::string key(kind.key);
        broke->addAction(QString::fromUtf8(kind.label.data(), int(kind.label.size())), this,
                         [this, key] { model_.saveIncident(key); });
    }
    menu->addSeparator();
    menu->addAction(QStringLiteral("Quit"), qApp, &QCoreApplication::quit);
    return menu;
}

void TrayApp::updateIcon() {
    Card::Level worst = model_.status().worst();
    // Setting the icon draws it again in the tray; a refresh that keeps the level keeps the picture.
    if (shownLevel_ == worst) return;
    shownLevel_ = worst;
    // The scalable form by name, from the bundle's icons, for hosts that recolour it for their bar.
    const QString themePath =
        QString::fromStdString(layout_.bundle) + QStringLiteral("/Contents/Resources/icons");
    const QString name = MenuBarMark::iconName(worst);
    const bool named = !layout_.bundle.empty() && QFileInfo::exists(themePath + '/' + name + ".svg");
    tray_.setIcon(MenuBarMark::image(worst), MenuBarMark::description(worst),
                  trayPixmaps(MenuBarMark::image(worst)), named ? name.toStdString() : std::string(),
                  named ? themePath.toStdString() : std::string());
    tray_.setNeedsAttention(worst == Card::Level::bad);
}

void TrayApp::start() {
    // Where a StatusNotifierItem host runs, the icon is this application's own item, which learns where
    // a click was; elsewhere it is Qt's icon in the X tray.
    menuActions_.clear();
    tray_.start(exportedMenu(*menu_));
    shownLevel_.reset();
    updateIcon();
    if (!tray_.onStatusHost() && !QSystemTrayIcon::isSystemTrayAvailable())
        std::cerr << noTrayText << std::endl;
    updater_.start();
    model_.start();
    if (!layout_.ownerStudio && !LoginRegistration::done()) openWindow("welcome");
}

std::vector<TrayMenuEntry> TrayApp::exportedMenu(const QMenu& menu) {
    std::vector<TrayMenuEntry> entries;
    for (QAction* action : menu.actions()) {
        menuActions_.emplace_back(action);
        TrayMenuEntry entry;
        entry.id = int(menuActions_.size());
        entry.separator = action->isSeparator();
        entry.enabled = action->isEnabled();
        entry.label = action->text().toStdString();
        if (action->menu()) entry.children = exportedMenu(*action->menu());
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::vector<TrayAnchor::Screen> TrayApp::screens() const {
    std::vector<TrayAnchor::Screen> all;
    for (QScreen* screen : QGuiApplication::screens())
        all.push_back({screen->geometry(), screen->availableGeometry(), screen->devicePixelRatio()});
    return all;
}

void TrayApp::learnIconPlace(int x, int y) {
    if (auto at = TrayAnchor::fromHost(QPoint(x, y), screens()))
        hostIcon_ = TrayAnchor::around(*at);
    else if (auto onBar = pointerOnBar())
        hostIcon_ = *onBar;
}

void TrayApp::hostClicked(int x, int y) {
    learnIconPlace(x, y);
    togglePanel();
}

void TrayApp::hostAskedForMenu(int x, int y) {
    learnIconPlace(x, y);
    // The menu goes where the panel would: off the bar, at the icon, inside the screen.
    const QRect icon = iconPlace();
    QScreen* screen = QGuiApplication::screenAt(icon.center());
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    menu_->popup(
        roomtrace::placePanel(icon, screen->geometry(), screen->availableGeometry(), menu_->sizeHint())
            .topLeft());
}

std::optional<QRect> TrayApp::pointerOnBar() const {
    // Under Xwayland the X server's pointer stays where it last left an X window; on an X server it is
    // where the user points, and on a desktop's reserved edge it is on the bar that holds the tray.
    if (wayland_) return std::nullopt;
    const QPoint at = QCursor::pos();
    QScreen* screen = QGuiApplication::screenAt(at);
    if (!screen || screen->availableGeometry().contains(at)) return std::nullopt;
    return TrayAnchor::around(at);
}

QRect TrayApp::iconPlace() const {
    if (!tray_.onStatusHost()) {
        // The X tray knows where its icons are (asking costs round trips to the server).
        const QRect docked = tray_.geometry();
        if (docked.isValid()) return docked;
        if (!wayland_) return TrayAnchor::around(clicked_);
    }
    if (hostIcon_) return *hostIcon_;
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) return {};
    return TrayAnchor::likelyTray(
        {screen->geometry(), screen->availableGeometry(), screen->devicePixelRatio()}, wayland_);
}

void TrayApp::togglePanel() {
    if (panel_ && panel_->isVisible()) {
        panel_->hide();
        return;
    }
    // The click that just closed the panel from outside reaches the icon too; it must not reopen it.
    if (panel_ && panel_->justClosed()) return;
    showPanel();
}

void TrayApp::watchActiveWindow() {
#ifdef ROOMTRACE_HAVE_XCB
    if (activeWatch_ || !xConnection()) return;
    activeWatch_ = std::make_unique<ActiveWindowWatch>([this](WId active) {
        if (panel_) panel_->desktopActiveWindowIs(active);
    });
    qApp->installNativeEventFilter(activeWatch_.get());
#endif
}

void TrayApp::showPanel() {
    if (!panel_) {
        panel_ = std::make_unique<PanelWindow>(
            [this](bool shown) {
                model_.setPanelOpen(shown);
                if (shown) model_.refresh();
                // Once the events that hid it are through (sway's among them): nothing to hear while
                // it is hidden.
                if (!shown && swayFocus_)
                    QMetaObject::invokeMethod(
                        this,
                        [this] {
                            if (!panel_ || !panel_->isVisible()) swayFocus_.reset();
                        },
                        Qt::QueuedConnection);
            },
            [this] { panelRelaidOut(); }, panelTransience());
        panel_->setObjectName("panel");
        panel_->setWindowTitle(QStringLiteral("Stagewarden"));
        PanelView::Options options;
        options.showsQuit = true;
        options.still = false;
        options.checkForUpdates = [this] { updater_.checkNow(true); };
        options.updateHost = updater_.host();
        options.openWindow = [this](const std::string& id) { openWindow(id); };
        options.ownerStudio = layout_.ownerStudio;
        options.statusPage = layout_.statusPage;
        panel_->layout()->addWidget(new PanelView(model_, std::move(options)));
    }
    if (panel_->isVisible()) return;
    if (panel_->transience() == PanelWindow::Transience::managed) watchActiveWindow();
    clicked_ = QCursor::pos();
    placePanel();
    if (panel_->transience() == PanelWindow::Transience::managed) {
        // A token is good for one window, and only just after the click it was made for.
        markActivation(*panel_, activationToken_);
        activationToken_.clear();
        keepOffTaskBar(*panel_);
    }
    panel_->show();
    panel_->raise();
    panel_->activateWindow();
    if (panel_->transience() == PanelWindow::Transience::managed)
        activateAsTray(*panel_);
    else if (wayland_) {
        grabPanelKeyboard(20);
        watchSwayFocus();
    }
}

void TrayApp::watchSwayFocus() {
    // Made at each show, dropped once the panel is hidden; a session that is not sway's, or a socket
    // that fails, leaves the panel as it was (the icon and Escape still close it).
    if (swayFocus_) return;
    const auto socket = SwayFocusWatch::sessionSocket();
    if (!socket) return;
    swayFocus_ = SwayFocusWatch::connect(
        *platform_.eventLoop(), *socket,
        [this] {
            if (panel_ && panel_->isVisible()) panel_->hide();
        },
        [this] { swayFocus_.reset(); });
}

void TrayApp::grabPanelKeyboard(int attempts) {
    grabRetry_.reset();
    if (!panel_ || !panel_->isVisible() || grabKeyboardForPopup(*panel_) || attempts <= 1) return;
    // Not mapped yet, or another program holds the keyboard for a moment.
    grabRetry_ = platform_.eventLoop()->later(0.05, [this, attempts] { grabPanelKeyboard(attempts - 1); });
}

QSize TrayApp::wantedPanelSize() const {
    // The panel's width is fixed; its height follows from that width, since its texts wrap.
    QSize wanted = panel_->sizeHint();
    if (panel_->hasHeightForWidth()) wanted.setHeight(panel_->heightForWidth(wanted.width()));
    return wanted;
}

void TrayApp::panelRelaidOut() {
    // Where the icon is, the tray host is asked through round trips to the display server; a refresh that
    // keeps the panel's size keeps its place without asking. Screens that change place it anew.
    if (panel_ && panel_->isVisible() && wantedPanelSize() == placedFor_) return;
    placePanel();
}

void TrayApp::placePanel() {
    if (!panel_) return;
    const QRect icon = iconPlace();
    if (!icon.isValid()) return;
    QScreen* screen = QGuiApplication::screenAt(icon.center());
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    const QSize wanted = wantedPanelSize();
    placedFor_ = wanted;
    const QRect at = roomtrace::placePanel(icon, screen->geometry(), screen->availableGeometry(), wanted);
    if (panel_->geometry() == at) return;
    panel_->setFixedSize(at.size());
    panel_->move(at.topLeft());
}

void TrayApp::openWindow(const std::string& id) {
    std::unique_ptr<QWidget>* slot = nullptr;
    if (id == "welcome") {
        slot = &welcome_;
        if (!welcome_) {
            auto* window = new HostWindow({}, Qt::Window);
            window->setObjectName("welcome");
            window->setWindowTitle(QStringLiteral("Welcome to Stagewarden"));
            window->layout()->addWidget(new WelcomeView(registration_, false, appIcon_,
                                                        Updater::updateHost(feedAddress()),
                                                        [window] { window->close(); }));
            welcome_.reset(window);
        }
    } else if (id == "usbmap") {
        slot = &map_;
        if (!map_) {
            auto* window = new HostWindow(
                [this](bool shown) {
                    model_.setMapOpen(shown);
                    if (shown) model_.refresh();
                },
                Qt::Window);
            window->setObjectName("usbmap");
            window->setWindowTitle(QStringLiteral("USB Map"));
            window->layout()->addWidget(new USBMapView(model_, false, false));
            map_.reset(window);
        }
    } else {
        return;
    }
    if (panel_ && panel_->isVisible()) panel_->hide();
    (*slot)->show();
    (*slot)->raise();
    (*slot)->activateWindow();
}

void TrayApp::showUpdate(const UpdateCheck& result, bool userInitiated) {
    if (result.kind == UpdateCheck::Kind::newer) {
        offeredLink_ = result.item->link;
        if (!userInitiated) {
            // Beside the X tray's icon when it shows one, else as a notification.
            const std::string notice = UpdateBox::notice(result, updater_.currentVersion());
            if (!tray_.showMessage(QStringLiteral("Stagewarden"), QString::fromStdString(notice)))
                if (auto notifier = platform_.notifier()) notifier->post("Stagewarden", notice, "");
            return;
        }
    }
    if (!userInitiated) return;
    QMessageBox* box = UpdateBox::make(result, updater_.currentVersion());
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->show();
}

}  // namespace roomtrace
