#include "TrayIcon.hpp"

#include <QGuiApplication>
#include <QMenu>
#include <QSystemTrayIcon>

namespace roomtrace {

TrayIcon::TrayIcon(EventLoop& loop, QMenu* menu, StatusNotifierItem::Handlers handlers,
                   std::function<void()> xClicked)
    : loop_(loop),
      menu_(menu),
      handlers_(std::move(handlers)),
      xClicked_(std::move(xClicked)),
      xcb_(QGuiApplication::platformName() == QLatin1String("xcb")) {}

TrayIcon::~TrayIcon() = default;

void TrayIcon::start(std::vector<TrayMenuEntry> menu) {
    started_ = true;
    StatusNotifierItem::Handlers handlers = handlers_;
    handlers.hostedChanged = [this](bool hosted) {
        chooseXTray();
        if (handlers_.hostedChanged) handlers_.hostedChanged(hosted);
    };
    handlers.watcherChanged = [this](bool running) {
        chooseXTray();
        if (handlers_.watcherChanged) handlers_.watcherChanged(running);
    };
    item_ =
        std::make_unique<StatusNotifierItem>(loop_, "", "stagewarden", "Stagewarden", std::move(handlers));
    item_->setMenu(std::move(menu));
    item_->setNeedsAttention(needsAttention_);
    chooseXTray();
}

void TrayIcon::setIcon(const QIcon& icon, const QString& toolTip, std::vector<TrayPixmap> pixmaps,
                       const std::string& name, const std::string& themePath) {
    icon_ = icon;
    toolTip_ = toolTip;
    if (xTray_) {
        xTray_->setIcon(icon_);
        xTray_->setToolTip(toolTip_);
    }
    if (item_) {
        item_->setIconName(name, themePath);
        item_->setIcon(std::move(pixmaps), toolTip.toStdString());
    }
}

void TrayIcon::setNeedsAttention(bool needsAttention) {
    needsAttention_ = needsAttention;
    if (item_) item_->setNeedsAttention(needsAttention);
}

bool TrayIcon::onStatusHost() const { return item_ && item_->hosted(); }

bool TrayIcon::isVisible() const { return xTray_ && xTray_->isVisible(); }

QRect TrayIcon::geometry() const { return xTray_ ? xTray_->geometry() : QRect(); }

bool TrayIcon::showMessage(const QString& title, const QString& text) {
    if (!isVisible()) return false;
    xTray_->showMessage(title, text);
    return true;
}

void TrayIcon::chooseXTray() {
    const bool wanted = started_ && xcb_ && !onStatusHost() && !(item_ && item_->watcherRunning());
    if (!wanted) {
        // A watcher without a host keeps an icon already docked: it is an X tray icon, never a second item.
        if (xTray_ && onStatusHost()) xTray_.reset();
        return;
    }
    if (xTray_) return;
    // What the item last heard may lag behind the bus; the bus is asked before and after Qt makes its
    // icon, so that an icon Qt made while a watcher ran is never shown.
    if (item_ && item_->watcherRunningNow()) return;
    auto made = std::make_unique<QSystemTrayIcon>();
    if (item_ && item_->watcherRunningNow()) return;
    xTray_ = std::move(made);
    xTray_->setIcon(icon_);
    xTray_->setToolTip(toolTip_);
    xTray_->setContextMenu(menu_);
    // A double-click is one toggle: its first click opens the panel, and the panel keeps its second.
    connect(xTray_.get(), &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                if (reason == QSystemTrayIcon::Trigger && xClicked_) xClicked_();
            });
    connect(xTray_.get(), &QSystemTrayIcon::messageClicked, this, &TrayIcon::messageClicked);
    xTray_->show();
}

}  // namespace roomtrace
