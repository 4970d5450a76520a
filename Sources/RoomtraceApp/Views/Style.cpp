/*
 * Turns text styles, levels and symbol names into fonts, colours and ready-made Qt widgets and
 * layouts. Labels and dividers carry their colour in their own palette, while dots and symbols are
 * painted once into a pixmap that a plain QLabel shows. No state is kept between calls. Widgets
 * and layouts come back without a parent, so the caller must put them into a layout or window that
 * then owns them.
 */
#include "Style.hpp"

#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QPixmap>
#include <QWidget>

namespace roomtrace::Style {

namespace {

// Pixels rather than points, so a text keeps its size whatever font resolution the screen reports.
// The switch has no default, which lets a compiler warn about a style added without a size; the
// last return covers values outside the enum.
int pixelSize(Text text) {
    switch (text) {
        case Text::headline:
        case Text::body:
            return 13;
        case Text::subheadline:
            return 11;
        case Text::callout:
            return 12;
        case Text::caption:
            return 10;
        case Text::caption2:
            return 9;
        case Text::title2:
            return 17;
    }
    return 13;
}

// Sets a widget's text (or line) colour. A palette, not a style sheet: one widget with a style sheet
// makes the application lay out and paint through the style-sheet engine, at its cost in time and memory.
void setForeground(QWidget* widget, const QColor& color) {
    // Starts from the widget's current palette so that its other roles stay as they are.
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    widget->setPalette(palette);
}

// The symbols as small line drawings on a 16 x 16 grid.
void drawSymbol(QPainter& p, const std::string& name) {
    // Expects a painter scaled so that 16 units span the symbol, with a pen in the symbol's
    // colour. Outlines are drawn without a fill; branches with solid parts take the brush from the
    // pen.
    p.setBrush(Qt::NoBrush);
    if (name == "laptopcomputer") {
        p.drawRoundedRect(QRectF(3, 3, 10, 7.5), 1, 1);
        p.drawLine(QPointF(1, 12.5), QPointF(15, 12.5));
    } else if (name == "pianokeys") {
        p.drawRoundedRect(QRectF(1.5, 3, 13, 10), 1.5, 1.5);
        for (double x : {5.5, 8.0, 10.5}) p.drawLine(QPointF(x, 3), QPointF(x, 13));
    } else if (name == "waveform") {
        const double heights[] = {3, 7, 11, 6, 9, 4, 2};
        // Bars stand 2 units apart and are centred on y = 8: the third, 11 high, is at x = 6 and
        // runs from 2.5 to 13.5.
        for (int i = 0; i < 7; ++i) {
            double x = 2 + i * 2;
            p.drawLine(QPointF(x, 8 - heights[i] / 2), QPointF(x, 8 + heights[i] / 2));
        }
    } else if (name == "point.3.connected.trianglepath.dotted") {
        QPointF a(8, 3), b(3, 13), c(13, 13);
        p.drawLine(a, b);
        p.drawLine(b, c);
        p.drawLine(c, a);
        p.setBrush(p.pen().color());
        for (auto point : {a, b, c}) p.drawEllipse(point, 2, 2);
    } else if (name == "externaldrive") {
        p.drawRoundedRect(QRectF(1.5, 4.5, 13, 7), 2, 2);
        p.setBrush(p.pen().color());
        p.drawEllipse(QPointF(11.5, 8), 1, 1);
    } else if (name == "network") {
        p.drawEllipse(QRectF(2, 2, 12, 12));
        p.drawEllipse(QRectF(5.5, 2, 5, 12));
        p.drawLine(QPointF(2, 8), QPointF(14, 8));
    } else if (name == "keyboard") {
        p.drawRoundedRect(QRectF(1.5, 4, 13, 8), 1.5, 1.5);
        p.setBrush(p.pen().color());
        for (double x : {4.0, 6.7, 9.3, 12.0}) p.drawEllipse(QPointF(x, 6.8), 0.6, 0.6);
        p.drawLine(QPointF(5, 9.5), QPointF(11, 9.5));
    } else if (name == "music.note.house") {
        QPainterPath house;
        house.moveTo(2, 8);
        house.lineTo(8, 2.5);
        house.lineTo(14, 8);
        // A second moveTo starts a separate stroke, so roof and walls share one path without a
        // line joining them. The path is drawn before the brush is set, or the house would be
        // filled.
        house.moveTo(3.5, 7);
        house.lineTo(3.5, 14);
        house.lineTo(12.5, 14);
        house.lineTo(12.5, 7);
        p.drawPath(house);
        p.setBrush(p.pen().color());
        p.drawEllipse(QPointF(7, 11.5), 1.2, 1.2);
        p.drawLine(QPointF(8.2, 11.5), QPointF(8.2, 7.5));
    } else if (name == "checkmark.circle.fill") {
        p.setBrush(p.pen().color());
        p.drawEllipse(QRectF(1, 1, 14, 14));
        // The disc is already in the symbol's colour, so the tick needs a pen of its own or it
        // would vanish in it.
        QPen white(Qt::white, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        p.setPen(white);
        p.setBrush(Qt::NoBrush);
        QPainterPath tick;
        tick.moveTo(4.5, 8.2);
        tick.lineTo(7, 10.7);
        tick.lineTo(11.5, 5.5);
        p.drawPath(tick);
    } else {  // "cable.connector" and anything unknown: a plug
        p.drawRoundedRect(QRectF(4, 6, 8, 8), 1.5, 1.5);
        p.drawLine(QPointF(6.5, 6), QPointF(6.5, 2));
        p.drawLine(QPointF(9.5, 6), QPointF(9.5, 2));
    }
}

}  // namespace

QFont font(Text text, QFont::Weight weight) {
    QFont f;
    f.setPixelSize(pixelSize(text));
    // A headline asked for at Normal weight, the default, turns bold; any other weight is kept, so
    // a DemiBold headline stays DemiBold.
    f.setWeight(text == Text::headline && weight == QFont::Normal ? QFont::Bold : weight);
    return f;
}

QColor green() { return {40, 167, 69}; }
QColor orange() { return {230, 126, 0}; }
QColor red() { return {215, 38, 38}; }
QColor accent() { return {0, 110, 230}; }
QColor primary() { return {28, 28, 30}; }
// The fourth number is alpha: 153 of 255 is 60% opaque, so some of the background shows through.
QColor secondary() { return {60, 60, 67, 153}; }
QColor control() { return {255, 255, 255}; }
QColor windowBackground() { return {236, 236, 236}; }

// Idle leaves the switch and gets the neutral colour, as would a value outside the enum.
QColor levelColor(Card::Level level) {
    switch (level) {
        case Card::Level::ok:
            return green();
        case Card::Level::warn:
            return orange();
        case Card::Level::bad:
            return red();
        case Card::Level::idle:
            break;
    }
    return secondary();
}

// Matches the card colours, with good in place of ok and info in place of idle.
QColor levelColor(TimelineItem::Level level) {
    switch (level) {
        case TimelineItem::Level::good:
            return green();
        case TimelineItem::Level::warn:
            return orange();
        case TimelineItem::Level::bad:
            return red();
        case TimelineItem::Level::info:
            break;
    }
    return secondary();
}

QLabel* label(const QString& text, Text style, QColor color, QFont::Weight weight, bool wrap) {
    auto* l = new QLabel(text);
    // Otherwise QLabel guesses the format and could render markup found in a text.
    l->setTextFormat(Qt::PlainText);
    l->setFont(font(style, weight));
    setForeground(l, color);
    l->setWordWrap(wrap);
    return l;
}

QLabel* label(const std::string& text, Text style, QColor color, QFont::Weight weight, bool wrap) {
    return label(QString::fromStdString(text), style, color, weight, wrap);
}

QFrame* divider() {
    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    // A plain frame draws its line in the WindowText colour set next; a raised or sunken one would
    // use the palette's light and dark shades.
    line->setFrameShadow(QFrame::Plain);
    setForeground(line, QColor(0, 0, 0, 40));
    line->setFixedHeight(1);
    return line;
}

QWidget* dot(QColor color, int diameter, int top) {
    // Four device pixels for each logical one keep the circle sharp on scaled screens. With
    // diameter 8 and top 4 the pixmap is 32 x 48 pixels, and the circle spans y = 4 to 12 in
    // logical units.
    QPixmap pixmap(diameter * 4, (diameter + top) * 4);
    pixmap.setDevicePixelRatio(4);
    pixmap.fill(Qt::transparent);
    {
        // The inner block ends the painter before the label takes the pixmap.
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawEllipse(QRectF(0, top, diameter, diameter));
    }
    auto* l = new QLabel;
    l->setPixmap(pixmap);
    l->setFixedSize(diameter, diameter + top);
    return l;
}

QLabel* symbol(const std::string& name, QColor color, int size) {
    QPixmap pixmap(size * 4, size * 4);
    pixmap.setDevicePixelRatio(4);
    pixmap.fill(Qt::transparent);
    {
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::Antialiasing);
        // Fits the 16-unit grid to the size asked for, pen included: at size 32 the factor is 2
        // and the 1.4 line becomes 2.8 wide.
        p.scale(size / 16.0, size / 16.0);
        p.setPen(QPen(color, 1.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        drawSymbol(p, name);
    }
    auto* l = new QLabel;
    l->setPixmap(pixmap);
    l->setFixedSize(size, size);
    return l;
}

void applyPalette(QWidget* widget) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::Window, windowBackground());
    palette.setColor(QPalette::WindowText, primary());
    palette.setColor(QPalette::Text, primary());
    palette.setColor(QPalette::ButtonText, primary());
    palette.setColor(QPalette::Button, control());
    // Base is what text fields and item views fill with, so they blend into the window.
    palette.setColor(QPalette::Base, windowBackground());
    widget->setPalette(palette);
    // A child widget does not fill its background by itself; without this the Window colour would
    // show only on top-level windows.
    widget->setAutoFillBackground(true);
}

QVBoxLayout* column(int spacing) {
    auto* layout = new QVBoxLayout;
    // A new layout may take margins from the desktop style; callers that want some set them
    // afterwards.
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return layout;
}

QHBoxLayout* row(int spacing) {
    auto* layout = new QHBoxLayout;
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return layout;
}

}  // namespace roomtrace::Style
