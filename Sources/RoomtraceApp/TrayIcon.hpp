#pragma once

#include <QIcon>
#include <QObject>
#include <QRect>
#include <QString>
#include <memory>
#include <string>
#include <vector>

#include "Platform/linux/live/StatusNotifierItem.hpp"

class QMenu;
class QSystemTrayIcon;

namespace roomtrace {

// The tray icon, one object whatever shows it: this application's own StatusNotifierItem wherever a
// watcher runs on the session bus, else Qt's icon in the X tray (XEmbed). Qt's icon is made only while
// no watcher runs and dropped once a host shows the item: Qt chooses how its icon is shown when it is
// made, and one made while a watcher runs would register a StatusNotifierItem of its own beside this one.
// Under Qt's Wayland platform there is no X tray, so the item is the only icon.
class TrayIcon : public QObject {
    Q_OBJECT

  public:
    // `handlers` are the item's; `xClicked` hears a click on the X tray's icon. `menu` is the X tray
    // icon's menu (the item exports its own copy). The item runs on `loop`, which must outlive the icon.
    TrayIcon(EventLoop& loop, QMenu* menu, StatusNotifierItem::Handlers handlers,
             std::function<void()> xClicked);
    ~TrayIcon() override;

    // Shows the icon: registers the item and, while no watcher runs, docks in the X tray.
    void start(std::vector<TrayMenuEntry> menu);
    // The pictures, the tooltip and accessible text, and the icon's name in `themePath` for hosts that
    // recolour it.
    void setIcon(const QIcon& icon, const QString& toolTip, std::vector<TrayPixmap> pixmaps,
                 const std::string& name, const std::string& themePath);
    // Whether the item asks its host to keep it in sight (what is shown is bad).
    void setNeedsAttention(bool needsAttention);

    // Whether a StatusNotifierItem host shows the icon.
    bool onStatusHost() const;
    // Whether the icon sits in the X tray, and where (invalid when it does not).
    bool isVisible() const;
    QRect geometry() const;
    QMenu* contextMenu() const { return menu_; }
    // A message beside the X tray's icon; false when there is none to show it.
    bool showMessage(const QString& title, const QString& text);
    // The item; null before start.
    StatusNotifierItem* statusItem() const { return item_.get(); }

  signals:
    void messageClicked();

  private:
    // Docks in the X tray or leaves it, as the item's watcher and host say.
    void chooseXTray();

    EventLoop& loop_;
    QMenu* menu_;
    StatusNotifierItem::Handlers handlers_;
    std::function<void()> xClicked_;
    std::unique_ptr<StatusNotifierItem> item_;
    std::unique_ptr<QSystemTrayIcon> xTray_;
    QIcon icon_;
    QString toolTip_;
    bool needsAttention_ = false;
    bool started_ = false;
    bool xcb_ = false;
};

}  // namespace roomtrace
