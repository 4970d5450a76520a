// The tray icon is drawn for every size a tray host asks for, and reads on dark and light trays alike.
#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <QPainter>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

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

TEST(MenuBarMark, ShapeItselfReadsOnBlackAndOnWhite) {
    // Not its edge alone: a black shape inside a light edge shows only the edge on a black bar.
    QImage black(1, 1, QImage::Format_RGB32), white(1, 1, QImage::Format_RGB32);
    for (int size : {16, 22, 24, 32, 48})
        for (auto level : levels) {
            const QImage drawn = MenuBarMark::imageAt(level, size);
            const QImage onBlack = onTray(drawn, Qt::black), onWhite = onTray(drawn, Qt::white);
            int both = 0;
            for (int y = 0; y < size; ++y)
                for (int x = 0; x < size; ++x)
                    both += luma(onBlack.pixel(x, y)) >= 64 && luma(onWhite.pixel(x, y)) <= 255 - 64;
            EXPECT_GE(both, size * size / 8) << size << " px, level " << int(level);
        }
}

TEST(MenuBarMark, ScalableFormsShippedAreTheDrawnOnes) {
    // The bundle's SVGs are these files; ROOMTRACE_WRITE_ICONS=1 writes them anew after the drawing changed.
    const std::string folder =
        std::string(ROOMTRACE_FIXTURES) + "/../../Sources/RoomtraceApp/Resources/icons/";
    for (auto level : levels) {
        const QByteArray svg = MenuBarMark::symbolic(level);
        const std::string path = folder + MenuBarMark::iconName(level).toStdString() + ".svg";
        if (std::getenv("ROOMTRACE_WRITE_ICONS")) std::ofstream(path, std::ios::binary) << svg.toStdString();
        std::ifstream in(path, std::ios::binary);
        const std::string shipped((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(shipped, svg.toStdString()) << path;
        EXPECT_TRUE(MenuBarMark::iconName(level).endsWith(QLatin1String("-symbolic")));
        // One path, in the colour the host gives.
        EXPECT_EQ(svg.count("<path"), 1);
        EXPECT_TRUE(svg.contains("fill:currentColor"));
        EXPECT_GT(svg.count("C") + svg.count("L"), 20);
    }
    EXPECT_NE(MenuBarMark::symbolic(Card::Level::ok), MenuBarMark::symbolic(Card::Level::warn));
    EXPECT_NE(MenuBarMark::symbolic(Card::Level::ok), MenuBarMark::symbolic(Card::Level::bad));
}
