#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Platform/EventLoop.hpp"

namespace roomtrace {

// One picture of the tray icon at one size: ARGB32 pixels, four bytes each in network byte order, rows
// top to bottom (the form tray hosts read).
struct TrayPixmap {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> argb;

    bool operator==(const TrayPixmap&) const = default;
};

// One entry of the icon's menu. An entry with children is a submenu; ids are the caller's, unique and
// above 0 (0 is the menu itself).
struct TrayMenuEntry {
    int id = 0;
    std::string label;
    bool separator = false;
    bool enabled = true;
    std::vector<TrayMenuEntry> children;

    bool operator==(const TrayMenuEntry&) const = default;
};

// The tray icon as a StatusNotifierItem on the session bus, spoken over sd-bus, with its menu exported
// beside it as a DBusMenu (com.canonical.dbusmenu). Unlike Qt's own item it hands on the position a host
// passes with a click. It registers with the StatusNotifierWatcher whenever one appears and tells the
// caller whether a host shows it; the bus runs from the Qt event loop of the thread that makes it, and
// every handler is called there, after the bus call that caused it has been answered.
class StatusNotifierItem {
  public:
    struct Handlers {
        // A primary click (x, y as the host passes them: on the screen, or inside the icon).
        std::function<void(int x, int y)> activate;
        // A host that shows no menu of its own asks the item to show one.
        std::function<void(int x, int y)> contextMenu;
        // The host is about to show the exported menu.
        std::function<void()> menuAboutToShow;
        // A menu entry was chosen.
        std::function<void(int id)> menuChosen;
        // A host began or ceased to show the item.
        std::function<void(bool hosted)> hostedChanged;
        // A watcher came or went on the bus.
        std::function<void(bool running)> watcherChanged;
        // A host handed over an activation token for the window the click it is about to pass on opens
        // (XDG activation; under Xwayland the same token is a startup notification id).
        std::function<void(const std::string& token)> activationToken;
    };

    // `address` is the session bus's address; empty for the user's session bus. `id` is the item's
    // stable name for hosts, `title` what they show for it. The bus is dispatched, and the handlers
    // called, on `loop`, which must outlive the item.
    StatusNotifierItem(EventLoop& loop, const std::string& address, std::string id, std::string title,
                       Handlers handlers);
    ~StatusNotifierItem();
    StatusNotifierItem(const StatusNotifierItem&) = delete;
    StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

    // Whether a watcher took the item in and says a host is there to show it.
    bool hosted() const;
    // Whether a watcher runs on the bus, as last heard.
    bool watcherRunning() const;
    // Whether a watcher runs on the bus, asked of the bus now (one round trip).
    bool watcherRunningNow() const;
    // The item's name on the bus; empty when no bus could be reached.
    std::string service() const;

    // The pictures, and the text hosts show and read out for the icon.
    void setIcon(std::vector<TrayPixmap> pixmaps, const std::string& toolTip);
    // An icon by name in a folder of icons (a theme's root, or the icons themselves), which hosts prefer
    // to the pictures and can recolour for their bar. Empty: pictures only.
    void setIconName(const std::string& name, const std::string& themePath);
    // Whether the icon shows something the user should look at: hosts that tuck quiet items away in an
    // overflow keep this one in sight.
    void setNeedsAttention(bool needsAttention);
    void setMenu(std::vector<TrayMenuEntry> entries);

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace roomtrace
