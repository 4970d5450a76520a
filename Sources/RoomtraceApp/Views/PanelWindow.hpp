#pragma once

#include <QElapsedTimer>
#include <QRect>
#include <QSize>
#include <QWidget>
#include <functional>

namespace roomtrace {

// Where the panel goes: next to the icon, on the side away from the screen edge the tray sits on, inside
// the screen's available area, as tall as its content wants but never taller than that area. `icon` is the
// icon's rectangle (or the point clicked, as a small rectangle, when the tray host does not tell),
// `screen` the whole screen the icon is on and `area` its available part.
QRect placePanel(const QRect& icon, const QRect& screen, const QRect& area, const QSize& wanted);

// The frameless window that holds the panel, open until the user turns elsewhere: Escape, a click outside
// it or another window taking the keyboard closes it. It tells the model when it is shown and hidden, and
// it makes a click on the tray icon one toggle: the second click of a double-click keeps it open, a later
// click closes it without opening it again.
class PanelWindow : public QWidget {
  public:
    // How it learns that the user turned elsewhere.
    enum class Transience {
        // A popup that holds the pointer and keyboard while it is open: on an X server, and under sway's
        // Xwayland, where it takes the keyboard itself and hears from sway's socket where the focus went.
        popup,
        // A window the desktop manages and gives the keyboard: it closes when it loses it. Under Xwayland
        // on GNOME and KDE, where a popup never sees clicks on the shell's surfaces nor gets the keyboard.
        managed,
    };

    // `shown` hears when it is shown and hidden, `relayout` when what it holds wants another size.
    PanelWindow(std::function<void(bool)> shown, std::function<void()> relayout,
                Transience transience = Transience::popup);

    Transience transience() const { return transience_; }

    // Whether the panel closed just now (a click outside it, perhaps on the icon) so that the same click,
    // passed on to the icon, must not open it again.
    bool justClosed() const;

    // The desktop names another window, `active`, as the one with the keyboard (0: none of X's). The
    // managed panel closes unless that is itself or a window it opened: the desktop may move the keyboard
    // elsewhere without telling the X window that had it, and say so only on the root window.
    void desktopActiveWindowIs(WId active);

  protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool event(QEvent* event) override;

  private:
    // Closes the managed panel once the keyboard has gone to a window that is not its own.
    void leftFor();

    // Whether the managed panel has had the keyboard since it was shown: until then its losing it says
    // nothing about the user.
    bool hadFocus_ = false;
    std::function<void(bool)> shown_;
    std::function<void()> relayout_;
    Transience transience_;
    QElapsedTimer sinceShown_;
    QElapsedTimer sinceHidden_;
};

}  // namespace roomtrace
