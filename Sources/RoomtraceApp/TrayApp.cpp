#include "TrayApp.hpp"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QTimer>
#include <QVBoxLayout>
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

}  // namespace

TrayApp::TrayApp(AppLayout layout, PlatformServices platform, QIcon appIcon, QObject* parent)
    : QObject(parent),
      layout_(std::move(layout)),
      platform_(std::move(platform)),
      appIcon_(std::move(appIcon)),
      model_(Model::Config::standard(layout_, platform_)),
      registration_([platform = platform_, agent = layout_.agent] { return platform.loginItems(agent); },
                    layout_.ownerStudio),
      updater_(platform_.updateFeed(), feedAddress(), STAGEWARDEN_VERSION, layout_.ownerStudio) {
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
}

void TrayApp::start() {
    if (!QSystemTrayIcon::isSystemTrayAvailable()) std::cerr << noTrayText << std::endl;
    tray_.show();
    updater_.start();
    model_.start();
    if (!layout_.ownerStudio && !LoginRegistration::done()) openWindow("welcome");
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
    QRect icon = tray_.geometry();
    if (!icon.isValid()) icon = QRect(clicked_ - QPoint(1, 1), QSize(3, 3));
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
