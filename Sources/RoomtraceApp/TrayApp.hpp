#pragma once

#include <QIcon>
#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>
#include <memory>
#include <string>

#include "Model.hpp"
#include "Setup.hpp"
#include "Updater.hpp"

class QWidget;

namespace roomtrace {

class PanelView;
class USBMapView;
class WelcomeView;

// The running application: the tray icon that shows the worst card level, the panel it opens, and the
// welcome and USB map windows. Keeps the model, the registration state and the updater for the whole run.
class TrayApp : public QObject {
    Q_OBJECT

  public:
    static constexpr const char* noTrayText =
        "Stagewarden: no system tray is running; the icon appears when one starts.";

    TrayApp(QIcon appIcon, QObject* parent = nullptr);
    ~TrayApp() override;

    // Shows the icon, starts the model and, outside owner mode, offers the welcome window until the agent's
    // registration has once read enabled.
    void start();

    // Opens a window by its identifier: "welcome" or "usbmap".
    void openWindow(const std::string& id);
    void togglePanel();
    // Shows the panel unless it is open (a second start of the application asks for it).
    void showPanel();

  private:
    void updateIcon();
    void showUpdate(const UpdateCheck& result, bool userInitiated);

    QIcon appIcon_;
    Model model_;
    Setup setup_;
    Updater updater_;
    QSystemTrayIcon tray_;
    std::unique_ptr<QWidget> panel_;
    std::unique_ptr<QWidget> welcome_;
    std::unique_ptr<QWidget> map_;
    std::string offeredLink_;
};

}  // namespace roomtrace
