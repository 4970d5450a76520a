// The tray icon is drawn for every size a tray host asks for, and reads on dark and light trays alike.
#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <QPainter>
#include <cstdlib>

#include "Views/MenuBarMark.hpp"

using namespace roomtrace;

namespace {

const Card::Level levels[] = {Card::Level::ok, Card::Level::warn, Card::Level::bad};

// The icon as a tray of colour `tray` shows it.
QImage onTray(const QImage& icon, QColor tray) {
    QImage shown(icon.size(), QImage::Format_RGB32);
    shown.fill(tray);
    QPainter(&shown).drawImage(0, 0, icon);
    return shown;
}

int luma(QRgb c) { return (qRed(c) * 299 + qGreen(c) * 587 + qBlue(c) * 114) / 1000; }

// Pixels of `a` that stand out clearly against `b`, either a picture or a plain colour.
int standingOut(const QImage& a, const QImage& b) {
    int count = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x)
            count += std::abs(luma(a.pixel(x, y)) - luma(b.pixel(x, y))) >= 64;
    return count;
}

}  // namespace

TEST(MenuBarMark, DrawnForEverySizeAndReadableOnDarkAndLightTrays) {
    const QColor trays[] = {QColor(0x1e, 0x1e, 0x1e), QColor(0x3b, 0x4a, 0x63), QColor(0xf6, 0xf6, 0xf6)};
    for (int size : {16, 22, 24, 32, 48}) {
        for (auto level : levels) {
            const QIcon& icon = MenuBarMark::image(level);
            EXPECT_TRUE(icon.availableSizes().contains(QSize(size, size))) << size;
            const QImage drawn = MenuBarMark::imageAt(level, size);
            ASSERT_EQ(drawn.size(), QSize(size, size));
            // What the icon hands a tray host for that size is the picture drawn for it.
            EXPECT_EQ(icon.pixmap(QSize(size, size)).toImage().convertToFormat(drawn.format()), drawn)
                << size;
            for (const QColor& tray : trays) {
                QImage plain(drawn.size(), QImage::Format_RGB32);
                plain.fill(tray);
                // A good part of the icon stands out against the tray.
                EXPECT_GE(standingOut(onTray(drawn, tray), plain), size * size / 6)
                    << size << " px, level " << int(level) << ", tray " << tray.name().toStdString();
            }
        }
        // Each level looks unlike the others on every tray (the badge alone sets warn apart from ok).
        for (auto a : levels)
            for (auto b : levels) {
                if (a >= b) continue;
                for (const QColor& tray : trays)
                    EXPECT_GE(standingOut(onTray(MenuBarMark::imageAt(a, size), tray),
                                          onTray(MenuBarMark::imageAt(b, size), tray)),
                              size * size / 32)
                        << size << " px, levels " << int(a) << " and " << int(b) << ", tray "
                        << tray.name().toStdString();
            }
    }
}
