#include "TrayApp.hpp"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QTimer>
#include <QVBoxLayout>
#include <cstdlib>
#include <iostream>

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

}  // namespace

TrayApp::TrayApp(AppLayout layout, PlatformServices platform, QIcon appIcon, QObject* parent)
    : QObject(parent),
      layout_(std::move(layout)),
      platform_(std::move(platform)),
      appIcon_(std::move(appIcon)),
      model_(Model::Config::standard(layout_, platform_)),
      registration_([platform = platform_, agent = layout_.agent] { return platform.loginItems(agent); },
                    layout_.ownerStudio),
      updater_(platform_.updateFeed(), feedAddress(), STAGEWARDEN_VERSION, layout_.ownerStudio),
      wayland_(underWayland()) {
    connect(&model_, &Model::statusChanged, this, &TrayApp::updateIcon);
    // A double-click is one toggle: its first click opens the panel, and the panel keeps its second.
    connect(&tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger) togglePanel();
    });
    buildMenu();
    // A screen that changes size or goes away moves the open panel back inside.
    auto watch = [this](QScreen* screen) {
        connect(screen, &QScreen::availableGeometryChanged, this, &TrayApp::placePanel);
        connect(screen, &QScreen::geometryChanged, this, &TrayApp::placePanel);
    };
    for (QScreen* screen : QGuiApplication::screens()) watch(screen);
    connect(qApp, &QGuiApplication::screenAdded, this, watch);
    connect(qApp, &QGuiApplication::screenRemoved, this,
            [this] { QTimer::singleShot(0, this, &TrayApp::placePanel); });
    connect(&tray_, &QSystemTrayIcon::messageClicked, this, [this] {
        if (!offeredLink_.empty()) UpdateBox::openWebLink(offeredLink_);
    });
    connect(&updater_, &Updater::checked, this, &TrayApp::showUpdate);
    updateIcon();
}

TrayApp::~TrayApp() = default;

// The panel's actions on the icon's own menu, for tray hosts that show only a menu.
void TrayApp::buildMenu() {
    menu_ = std::make_unique<QMenu>();
    menu_->setObjectName(QStringLiteral("trayMenu"));
    menu_->addAction(QStringLiteral("Open Stagewarden"), this, &TrayApp::showPanel);
    menu_->addAction(QStringLiteral("USB Map"), this, [this] { openWindow("usbmap"); });
    QMenu* broke = menu_->addMenu(QStringLiteral("It Broke"));
    for (const auto& kind : IncidentReport::kinds) {
        std::string key(kind.key);
        broke->addAction(QString::fromUtf8(kind.label.data(), int(kind.label.size())), this,
                         [this, key] { model_.saveIncident(key); });
    }
    menu_->addSeparator();
    menu_->addAction(QStringLiteral("Quit"), qApp, &QCoreApplication::quit);
    tray_.setContextMenu(menu_.get());
}

void TrayApp::updateIcon() {
    Card::Level worst = model_.status().worst();
    // Setting the icon draws it again in the tray; a refresh that keeps the level keeps the picture.
    if (shownLevel_ == worst) return;
    shownLevel_ = worst;
    tray_.setIcon(MenuBarMark::image(worst));
    tray_.setToolTip(MenuBarMark::description(worst));
    if (item_)
        item_->setIcon(trayPixmaps(MenuBarMark::image(worst)), MenuBarMark::description(worst).toStdString());
}

void TrayApp::start() {
    started_ = true;
    // Where a StatusNotifierItem host runs, the icon is this application's own item, which learns where
    // a click was; elsewhere it is Qt's icon in the X tray.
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
    handlers.hostedChanged = [this](bool hosted) { hostedChanged(hosted); };
    item_ = std::make_unique<StatusNotifierItem>("", "stagewarden", "Stagewarden", std::move(handlers));
    menuActions_.clear();
    item_->setMenu(exportedMenu(*menu_));
    shownLevel_.reset();
    updateIcon();
    onStatusHost_ = item_->hosted();
    if (!onStatusHost_) {
        if (!QSystemTrayIcon::isSystemTrayAvailable()) std::cerr << noTrayText << std::endl;
        tray_.show();
    }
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

void TrayApp::hostedChanged(bool hosted) {
    onStatusHost_ = hosted;
    // One icon at a time: the X tray's while no StatusNotifierItem host shows this one.
    if (hosted)
        tray_.hide();
    else if (started_)
        tray_.show();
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
    if (!onStatusHost_) {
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

void TrayApp::showPanel() {
    if (!panel_) {
        panel_ = std::make_unique<PanelWindow>(
            [this](bool shown) {
                model_.setPanelOpen(shown);
                if (shown) model_.refresh();
            },
            [this] { panelRelaidOut(); });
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
    clicked_ = QCursor::pos();
    placePanel();
    panel_->show();
    panel_->raise();
    panel_->activateWindow();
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
        if (!userInitiated && onStatusHost_) {
            // The hidden X tray icon shows no messages: the notice goes out as a notification.
            if (auto notifier = platform_.notifier())
                notifier->post("Stagewarden", UpdateBox::notice(result, updater_.currentVersion()), "");
            return;
        }
        if (!userInitiated) {
            tray_.showMessage(QStringLiteral("Stagewarden"),
                              QString::fromStdString(UpdateBox::notice(result, updater_.currentVersion())));
            return;
        }
    }
    if (!userInitiated) return;
    QMessageBox* box = UpdateBox::make(result, updater_.currentVersion());
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->show();
}

}  // namespace roomtrace
