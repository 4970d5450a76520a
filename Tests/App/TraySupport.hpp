#pragma once

// What the tray tests on X11 and on Wayland share: finding programs, finding the icon on a bar in a
// screenshot, and where the panel must be.

#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <QRect>
#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "Support/RunProcess.hpp"

namespace roomtrace::test {

// The full path of a program, or empty when it is not installed.
inline std::string onPath(const std::string& program) {
    auto found = runProcess("/bin/sh", {"-c", "command -v " + program});
    return found.status == 0 ? found.out.substr(0, found.out.find('\n')) : std::string();
}

// The bounding box of the pixels in `strip` of `shot` that stand out from the bar's `background`: the tray
// icon on a bar that shows nothing else. Invalid when there are none.
inline QRect standingOut(const QImage& shot, const QRect& strip, const QColor& background) {
    QRect found;
    for (int y = strip.top(); y <= strip.bottom() && y < shot.height(); ++y)
        for (int x = strip.left(); x <= strip.right() && x < shot.width(); ++x) {
            const QColor c = shot.pixelColor(x, y);
            if (std::abs(c.red() - background.red()) + std::abs(c.green() - background.green()) +
                    std::abs(c.blue() - background.blue()) >
                60)
                found = found.united(QRect(x, y, 1, 1));
        }
    return found;
}

// The panel hangs from a tray along the top of the screen: the icon's middle above it, its top edge below
// the bar (whose lower edge is `barBottom`) and close to it, the whole inside the screen.
inline ::testing::AssertionResult hangsFromTheIcon(const QRect& panel, const QRect& icon, const QRect& screen,
                                                   int barBottom) {
    const int x = icon.center().x();
    if (screen.contains(panel) && panel.left() <= x && x <= panel.right() && panel.top() > barBottom &&
        panel.top() <= barBottom + 16)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "panel at " << panel.x() << "," << panel.y() << " " << panel.width() << "x" << panel.height()
           << ", icon at " << icon.x() << "," << icon.y() << " " << icon.width() << "x" << icon.height()
           << ", bar down to " << barBottom;
}

// The first row from the top of `shot` where `column` turns light: the top of a menu opened on dark bars
// and a dark desktop.
inline std::optional<int> lightFrom(const QImage& shot, int column, int rows = 200) {
    for (int y = 0; y < std::min(shot.height(), rows); ++y)
        if (column < shot.width() && qGray(shot.pixel(column, y)) > 230) return y;
    return std::nullopt;
}

// The window that `xdotool search ... getwindowgeometry --shell` described; absent when it found none.
inline std::optional<QRect> shellGeometry(const ProcessResult& found) {
    std::map<std::string, int> values;
    std::istringstream lines(found.out);
    for (std::string line; std::getline(lines, line);)
        if (auto eq = line.find('='); eq != std::string::npos && line.substr(0, eq) != "WINDOW")
            values[line.substr(0, eq)] = std::atoi(line.substr(eq + 1).c_str());
    if (found.status != 0 || !values.count("WIDTH")) return std::nullopt;
    return QRect(values["X"], values["Y"], values["WIDTH"], values["HEIGHT"]);
}

}  // namespace roomtrace::test
