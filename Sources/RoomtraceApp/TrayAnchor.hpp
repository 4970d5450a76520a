#pragma once

#include <QPoint>
#include <QRect>
#include <optional>
#include <vector>

// Where the tray icon is, for placing the panel next to it, from what a tray host tells. A host passes a
// click's position in one of two ways: xfce4-panel, KDE's tray and GNOME's AppIndicator extension pass the
// place on the screen, in the X server's pixels; Debian's waybar passes the place inside the icon itself.
// When a host tells nothing usable, the panel goes where the tray most likely is.
namespace roomtrace::TrayAnchor {

// One screen in Qt's coordinates: its whole rectangle, the part windows may use, and how many of the
// display server's pixels make one of Qt's (Qt keeps a screen's origin in the server's pixels).
struct Screen {
    QRect geometry;
    QRect available;
    double ratio = 1;
};

// Tray icons are at most this many of the server's pixels wide and high: a position with both parts below
// it is a place inside the icon, not on the screen.
inline constexpr int largestIcon = 48;
// Under a Wayland compositor that publishes no work area to Xwayland (wlroots), an X client cannot learn
// how much of the screen a bar keeps; bars of wlroots desktops are at most this high.
inline constexpr int waylandBar = 34;

// The position a host passed, in Qt's coordinates; absent when it says nothing about where the icon is
// (0, 0, a place inside the icon, or off every screen).
std::optional<QPoint> fromHost(QPoint reported, const std::vector<Screen>& screens);

// A point as a small rectangle around it, the form the panel's placement takes an icon in.
QRect around(QPoint at);

// Where the tray most likely is on a screen, as a rectangle for the icon: on the edge of the screen the
// desktop reserves (its work area against the screen: top, then bottom, right, left), at the end where
// trays sit; this holds under Xwayland too, where GNOME Shell and KWin publish their panels. With nothing
// reserved, at the top right: under Wayland in a bar of at most `waylandBar`, where waybar and most
// wlroots bars keep their tray.
QRect likelyTray(const Screen& screen, bool wayland);

}  // namespace roomtrace::TrayAnchor
