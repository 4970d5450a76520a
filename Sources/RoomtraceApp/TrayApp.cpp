#include "TrayApp.hpp"

#include <QApplication>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QVBoxLayout>
#include <iostream>

#include "Paths.hpp"
#include "Platform/Platform.hpp"
#include "Views/MenuBarMark.hpp"
#include "Views/PanelView.hpp"
#include "Views/Style.hpp"
#include "Views/USBMapView.hpp"
#include "Views/UpdateBox.hpp"
#include "Views/WelcomeView.hpp"

#ifndef STAGEWARDEN_VERSION
#define STAGEWARDEN_VERSION "0.0.0"
#endif

namespace roomtrace {

namespace {

std::string agentPath() { return Paths::bundle() + "/Contents/MacOS/stagewarden-recorder"; }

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

TrayApp::TrayApp(QIcon appIcon, QObject* parent)
    : QObject(parent),
      appIcon_(std::move(appIcon)),
      setup_([] { return makeLoginItems(agentPath()); }, Paths::ownerStudio()),
      updater_(makeUpdateFeed(), feedAddress(), STAGEWARDEN_VERSION, Paths::ownerStudio()) {
    connect(&model_, &Model::statusChanged, this, &TrayApp::updateIcon);
    connect(&tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) togglePanel();
    });
    connect(&tray_, &QSystemTrayIcon::messageClicked, this, [this] {
        if (!offeredLink_.empty()) UpdateBox::openWebLink(offeredLink_);
    });
    connect(&updater_, &Updater::checked, this, &TrayApp::showUpdate);
    updateIcon();
}

TrayApp::~TrayApp() = default;

void TrayApp::updateIcon() {
    Card::Level worst = model_.status().worst();
    tray_.setIcon(MenuBarMark::image(worst));
    tray_.setToolTip(MenuBarMark::description(worst));
}

void TrayApp::start() {
    if (!QSystemTrayIcon::isSystemTrayAvailable()) std::cerr << noTrayText << std::endl;
    tray_.show();
    updater_.start();
    model_.start();
    if (!Paths::ownerStudio() && !Setup::done()) openWindow("welcome");
}

void TrayApp::togglePanel() {
    if (!panel_) {
        auto* window = new HostWindow(
            [this](bool shown) {
                model_.setPanelOpen(shown);
                if (shown) model_.refresh();
            },
            Qt::Popup | Qt::FramelessWindowHint);
        window->setObjectName("panel");
        window->setWindowTitle(QStringLiteral("Stagewarden"));
        PanelView::Options options;
        options.showsQuit = true;
        options.still = false;
        options.checkForUpdates = [this] { updater_.checkNow(true); };
        options.openWindow = [this](const std::string& id) { openWindow(id); };
        window->layout()->addWidget(new PanelView(model_, std::move(options)));
        panel_.reset(window);
    }
    if (panel_->isVisible()) {
        panel_->hide();
        return;
    }
    panel_->adjustSize();
    // Under the icon, kept on its screen.
    QRect icon = tray_.geometry();
    QScreen* screen = icon.isValid() ? QGuiApplication::screenAt(icon.center()) : nullptr;
    if (!screen) screen = QGuiApplication::primaryScreen();
    QRect area = screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
    QPoint at =
        icon.isValid() ? QPoint(icon.center().x() - panel_->width() / 2, icon.bottom() + 4) : area.topLeft();
    if (at.y() + panel_->height() > area.bottom()) at.setY(icon.top() - panel_->height() - 4);
    at.setX(std::clamp(at.x(), area.left(), std::max(area.left(), area.right() - panel_->width())));
    at.setY(std::clamp(at.y(), area.top(), std::max(area.top(), area.bottom() - panel_->height())));
    panel_->move(at);
    panel_->show();
    panel_->raise();
    panel_->activateWindow();
}

void TrayApp::showPanel() {
    if (!panel_ || !panel_->isVisible()) togglePanel();
}

void TrayApp::openWindow(const std::string& id) {
    std::unique_ptr<QWidget>* slot = nullptr;
    if (id == "welcome") {
        slot = &welcome_;
        if (!welcome_) {
            auto* window = new HostWindow({}, Qt::Window);
            window->setObjectName("welcome");
            window->setWindowTitle(QStringLiteral("Welcome to Stagewarden"));
            window->layout()->addWidget(new WelcomeView(
                setup_, false, appIcon_, Updater::updateHost(feedAddress()), [window] { window->close(); }));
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
