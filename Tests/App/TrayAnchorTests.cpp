// Where the panel goes from what a tray host tells about a click: screen positions in the X server's
// pixels at any scale, places inside the icon, nothing at all.
#include <gtest/gtest.h>

#include <optional>

#include "TrayAnchor.hpp"
#include "Views/PanelWindow.hpp"

namespace roomtrace::test {
namespace {

using TrayAnchor::Screen;

// Checks both ways of finding the tray in Qt's coordinates: converting the position a host
// reports, and guessing from the screen's reserved edge when there is none. The first yields
// nothing for a point off every screen or so near the origin that it must be a place inside the
// icon. The second's rectangle is passed on to placePanel, so the guess and the resulting panel
// position are checked together.
TEST(TrayAnchor, HostPositionsBecomeQtCoordinatesOrNothing) {
    const Screen plain{{0, 0, 1280, 800}, {0, 32, 1280, 768}, 1};
    const Screen doubled{{0, 0, 640, 400}, {0, 16, 640, 384}, 2};
    const Screen oneAndAHalf{{0, 0, 1280, 720}, {0, 0, 1280, 720}, 1.5};
    // The origin stays in the X server's pixels while the size is divided by the scale, so this
    // screen covers 1280 to 3200 there: 1800 pixels into it becomes 1280 + 900.
    const Screen secondDoubled{{1280, 0, 960, 540}, {1280, 0, 960, 540}, 2};
    struct Case {
        const char* name;
        std::vector<Screen> screens;
        QPoint reported;
        std::optional<QPoint> expected;
    } cases[] = {
        {"on the screen", {plain}, {1200, 14}, QPoint(1200, 14)},
        {"inside an 18-px icon, as waybar tells", {plain}, {9, 15}, std::nullopt},
        {"nothing told", {plain}, {0, 0}, std::nullopt},
        {"near the top left corner but wider than an icon", {plain}, {300, 10}, QPoint(300, 10)},
        {"off every screen", {plain}, {5000, 10}, std::nullopt},
        {"left of every screen", {plain}, {-5, 300}, std::nullopt},
        {"scale 2", {doubled}, {1200, 14}, QPoint(600, 7)},
        {"scale 1.5", {oneAndAHalf}, {1900, 30}, QPoint(1266, 20)},
        {"second screen at scale 2", {plain, secondDoubled}, {1280 + 1800, 20}, QPoint(1280 + 900, 10)},
    };
    for (const auto& c : cases) EXPECT_EQ(TrayAnchor::fromHost(c.reported, c.screens), c.expected) << c.name;
}

// The guessed tray is as thick as the reserved strip and twice as long, at its right or lower end:
// a 32-pixel top bar gives 64x32 at x 1216. The panel keeps 4 pixels from it, hence y 36, and is
// pushed back inside, hence x 880 = 1280 - 400.
TEST(TrayAnchor, WithoutAPositionThePanelGoesWhereTheTrayMostLikelyIs) {
    const QRect all(0, 0, 1280, 800);
    const QSize panel(400, 600);
    struct Case {
        const char* name;
        QRect available;
        bool wayland;
        QRect tray, placed;
    } cases[] = {
        {"panel at the top", {0, 32, 1280, 768}, false, {1216, 0, 64, 32}, {880, 36, 400, 600}},
        {"panel at the bottom", {0, 0, 1280, 760}, false, {1200, 760, 80, 40}, {880, 156, 400, 600}},
        {"panel on the left", {48, 0, 1232, 800}, false, {0, 704, 48, 96}, {52, 200, 400, 600}},
        {"panel on the right", {0, 0, 1232, 800}, false, {1232, 704, 48, 96}, {828, 200, 400, 600}},
        {"nothing reserved", all, false, {1279, 0, 1, 1}, {880, 5, 400, 600}},
        {"Wayland with nothing published (sway)", all, true, {1212, 0, 68, 34}, {880, 38, 400, 600}},
        {"Wayland, GNOME Shell's top bar", {0, 32, 1280, 768}, true, {1216, 0, 64, 32}, {880, 36, 400, 600}},
        {"Wayland, KDE Plasma's panel at the bottom",
         {0, 0, 1280, 756},
         true,
         {1192, 756, 88, 44},
         {880, 152, 400, 600}},
        {"Wayland, a panel on the left", {44, 0, 1236, 800}, true, {0, 712, 44, 88}, {48, 200, 400, 600}},
    };
    for (const auto& c : cases) {
        // With nothing reserved the Wayland flag decides: a 68x34 bar end is assumed instead of a
        // single corner pixel.
        const QRect tray = TrayAnchor::likelyTray({all, c.available, 1}, c.wayland);
        EXPECT_EQ(tray, c.tray) << c.name;
        const QRect area = c.available;
        const QRect placed = placePanel(tray, all, area, panel);
        EXPECT_EQ(placed, c.placed) << c.name;
        EXPECT_TRUE(area.contains(placed)) << c.name;
    }
}

}  // namespace
}  // namespace roomtrace::test
