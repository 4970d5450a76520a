#pragma once

#include <QIcon>
#include <QObject>
#include <QPointer>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Layout.hpp"
#include "LoginRegistration.hpp"
#include "Model.hpp"
#include "Platform/Platform.hpp"
#include "Platform/linux/live/StatusNotifierItem.hpp"
#include "SwayFocus.hpp"
#include "TrayAnchor.hpp"
#include "TrayIcon.hpp"
#include "Updater.hpp"
#include "Views/PanelWindow.hpp"

class QAbstractNativeEventFilter;
class QAction;
class QMenu;
class QWidget;

namespace roomtrace {

class PanelView;
class PanelWindow;
class USBMapView;
class WelcomeView;

// The running application: the tray icon that shows the worst card level, the panel it opens, and the
// welcome and USB map windows. Keeps the model, the registration state and the updater for the whole run.
class TrayApp : public QObject {
    Q_OBJECT

  public:
    static constexpr const char* noTrayText =
        "Stagewarden: no system tray is running; the icon appears when one starts.";

    TrayApp(AppLayout layout, PlatformServices platform, QIcon appIcon, QObject* parent = nullptr);
    ~TrayApp() override;

    // Shows the icon, starts the model and, outside owner mode, offers the welcome window until the agent's
    // registration has once read enabled.
    void start();

    // Opens a window by its identifier: "welcome" or "usbmap".
    void openWindow(const std::string& id);
    // One click on the icon: opens the panel, or closes it when it is open.
    void togglePanel();
    // Shows the panel unless it is open (a second start of the application asks for it).
    void showPanel();
    // A click a StatusNotifierItem host passed on, at the position it tells (see TrayAnchor).
    void hostClicked(int x, int y);
    // A host that shows no menu of its own asks for the icon's menu at the position it tells.
    void hostAskedForMenu(int x, int y);

    Model& model() { return model_; }
    TrayIcon& icon() { return tray_; }
    // The icon as a StatusNotifierItem; null before start.
    StatusNotifierItem* statusItem() const { return tray_.statusItem(); }
    // Whether a StatusNotifierItem host shows the icon (else the X tray does, through Qt).
    bool onStatusHost() const { return tray_.onStatusHost(); }
    QMenu* menu() const { return menu_.get(); }
    // The panel's window once it has been opened; null before.
    QWidget* panel() const { return panel_.get(); }
    QWidget* usbMap() const { return map_.get(); }

  private:
    void updateIcon();
    std::unique_ptr<QMenu> buildMenu();
    // What the icon's StatusNotifierItem does with a host's clicks and menu.
    StatusNotifierItem::Handlers itemHandlers();
    // The icon's menu as the StatusNotifierItem exports it; `menuActions_` maps its ids to the actions.
    std::vector<TrayMenuEntry> exportedMenu(const QMenu& menu);
    // The screens, in the form TrayAnchor reads.
    std::vector<TrayAnchor::Screen> screens() const;
    // Where the icon is, as well as can be told: see placePanel.
    QRect iconPlace() const;
    // Keeps where a host's click says the icon is, or where the X pointer on a bar is.
    void learnIconPlace(int x, int y);
    // The X pointer as the icon's place, when it is on a bar along a screen's edge.
    std::optional<QRect> pointerOnBar() const;
    // Keeps the open panel next to the icon and inside its screen.
    void placePanel();
    // The panel laid itself out anew: placed again only when it wants another size.
    void panelRelaidOut();
    // The panel's fixed width and the height its content needs at it.
    QSize wantedPanelSize() const;
    void showUpdate(const UpdateCheck& result, bool userInitiated);
    // Closes the managed panel when the desktop says another window has the keyboard.
    void watchActiveWindow();
    // Under sway: closes the open popup when sway moves its focus to another window or workspace.
    void watchSwayFocus();
    // Under Xwayland: the popup takes the keys the compositor hands Xwayland, trying `attempts` times.
    void grabPanelKeyboard(int attempts);

    AppLayout layout_;
    PlatformServices platform_;
    QIcon appIcon_;
    Model model_;
    LoginRegistration registration_;
    Updater updater_;
    std::unique_ptr<QMenu> menu_;
    TrayIcon tray_;
    std::unique_ptr<PanelWindow> panel_;
    // Where the click that opened the panel was, for tray hosts that do not tell where the icon is.
    QPoint clicked_;
    std::vector<QPointer<QAction>> menuActions_;
    // Where a StatusNotifierItem host last said the icon was (or, on X11, where the pointer was when it
    // opened the icon's menu).
    std::optional<QRect> hostIcon_;
    // Xwayland: the X server's pointer is stale while the pointer is over Wayland surfaces such as bars.
    bool wayland_ = false;
    // The size the panel wanted when it was last placed.
    QSize placedFor_;
    std::unique_ptr<QWidget> welcome_;
    std::unique_ptr<QWidget> map_;
    std::string offeredLink_;
    std::optional<Card::Level> shownLevel_;
    // The activation token a tray host last handed over, for the panel it is about to ask for.
    std::string activationToken_;
    std::unique_ptr<QAbstractNativeEventFilter> activeWatch_;
    std::unique_ptr<Scheduler::Timer> grabRetry_;
    std::unique_ptr<SwayFocusWatch> swayFocus_;
};

}  // namespace roomtrace
