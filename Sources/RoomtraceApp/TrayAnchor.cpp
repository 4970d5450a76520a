#include "TrayAnchor.hpp"

#include <cmath>

namespace roomtrace::TrayAnchor {

std::optional<QPoint> fromHost(QPoint reported, const std::vector<Screen>& screens) {
    if (reported.x() >= 0 && reported.y() >= 0 && reported.x() < largestIcon && reported.y() < largestIcon)
        return std::nullopt;
    for (const Screen& screen : screens) {
        const QPoint origin = screen.geometry.topLeft();
        const double ratio = screen.ratio > 0 ? screen.ratio : 1;
        const QRect native(origin, QSize(int(std::lround(screen.geometry.width() * ratio)),
                                         int(std::lround(screen.geometry.height() * ratio))));
        if (!native.contains(reported)) continue;
        const QPoint inside = reported - origin;
        return origin + QPoint(int(std::floor(inside.x() / ratio)), int(std::floor(inside.y() / ratio)));
    }
    return std::nullopt;
}

QRect around(QPoint at) { return QRect(at - QPoint(1, 1), QSize(3, 3)); }

QRect likelyTray(const Screen& screen, bool wayland) {
    const QRect& all = screen.geometry;
    // An oblong at the tray's end of the reserved strip, as thick as the strip and twice as long, so that
    // the strip's edge is the one nearest to its centre. The strip is the desktop's own word: GNOME Shell
    // and KWin publish their panels' room to Xwayland's clients as to an X server's.
    const QRect& free = screen.available;
    const int top = free.top() - all.top(), bottom = all.bottom() - free.bottom();
    const int left = free.left() - all.left(), right = all.right() - free.right();
    if (top > 0) return QRect(all.right() + 1 - 2 * top, all.top(), 2 * top, top);
    if (bottom > 0) return QRect(all.right() + 1 - 2 * bottom, all.bottom() + 1 - bottom, 2 * bottom, bottom);
    if (right > 0) return QRect(all.right() + 1 - right, all.bottom() + 1 - 2 * right, right, 2 * right);
    if (left > 0) return QRect(all.left(), all.bottom() + 1 - 2 * left, left, 2 * left);
    if (wayland) return QRect(all.right() + 1 - 2 * waylandBar, all.top(), 2 * waylandBar, waylandBar);
    return QRect(all.right(), all.top(), 1, 1);
}

}  // namespace roomtrace::TrayAnchor
